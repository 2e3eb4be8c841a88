#include "quilmet/platform/sim/install.hpp"

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/accessibility.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"
#include "quilmet/platform/sim/dispatch.hpp"
#include "quilmet/platform/sim/events.hpp"
#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/private_calls.hpp"
#include "quilmet/platform/sim/session.hpp"
#include "quilmet/platform/sim/system_dirs.hpp"
#include "quilmet/platform/sim/text_input.hpp"

namespace quilmet::platform::sim {

void install_sim_platform() {
    // Each area installs its stand-in here.
    Installed<CoreFoundation>::set(std::make_shared<SimCoreFoundation>());
    Installed<Dispatch>::set(std::make_shared<SimDispatch>());
    Installed<Hid>::set(std::make_shared<SimHid>());
    Installed<SystemDirs>::set(std::make_shared<SimSystemDirs>());
    // The input hook's areas: taps need the Accessibility grant.
    auto accessibility = std::make_shared<SimAccessibility>();
    Installed<Accessibility>::set(accessibility);
    Installed<Events>::set(std::make_shared<SimEvents>(accessibility));
    Installed<Session>::set(std::make_shared<SimSession>());
    Installed<TextInput>::set(std::make_shared<SimTextInput>());
    Installed<PrivateCalls>::set(std::make_shared<SimPrivateCalls>());
}

}  // namespace quilmet::platform::sim
