#include "quilmet/platform/sim/install.hpp"

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"

namespace quilmet::platform::sim {

void install_sim_platform() {
    // Each area installs its stand-in here.
    Installed<CoreFoundation>::set(std::make_shared<SimCoreFoundation>());
}

}  // namespace quilmet::platform::sim
