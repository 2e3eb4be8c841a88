#include "quilmet/platform/sim/install.hpp"

namespace quilmet::platform::sim {

void install_sim_platform() {
    // Each area installs its stand-in here.
}

}  // namespace quilmet::platform::sim
