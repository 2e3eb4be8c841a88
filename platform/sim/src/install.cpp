#include "quilmet/platform/sim/install.hpp"

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/accessibility.hpp"
#include "quilmet/platform/sim/appkit.hpp"
#include "quilmet/platform/sim/camera.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"
#include "quilmet/platform/sim/dispatch.hpp"
#include "quilmet/platform/sim/events.hpp"
#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/power.hpp"
#include "quilmet/platform/sim/private_calls.hpp"
#include "quilmet/platform/sim/scoped_applications.hpp"
#include "quilmet/platform/sim/session.hpp"
#include "quilmet/platform/sim/system_dirs.hpp"
#include "quilmet/platform/sim/text_input.hpp"
#include "quilmet/platform/sim/workspace.hpp"

namespace quilmet::platform::sim {

void install_sim_platform() {
    // Each area installs its stand-in here.
    Installed<CoreFoundation>::set(std::make_shared<SimCoreFoundation>());
    // The process's initial thread is the main thread; it serves the main queue once the AppKit
    // loop runs.
    auto dispatch = std::make_shared<SimDispatch>(SimMainThread::ProcessMain);
    Installed<Dispatch>::set(dispatch);
    Installed<Hid>::set(std::make_shared<SimHid>());
    Installed<SystemDirs>::set(std::make_shared<SimSystemDirs>());
    // The input hook's areas: taps need the Accessibility grant.
    auto accessibility = std::make_shared<SimAccessibility>();
    Installed<Accessibility>::set(accessibility);
    auto events = std::make_shared<SimEvents>(accessibility);
    Installed<Events>::set(events);
    Installed<Session>::set(std::make_shared<SimSession>());
    Installed<Power>::set(std::make_shared<SimPower>());
    Installed<TextInput>::set(std::make_shared<SimTextInput>());
    auto private_calls = std::make_shared<SimPrivateCalls>();
    Installed<PrivateCalls>::set(private_calls);
    auto workspace = std::make_shared<SimWorkspace>();
    Installed<Workspace>::set(workspace);
    // The simulated Spaces follow the dock swipes the agent posts.
    events->set_post_observer([model = std::weak_ptr<SimPrivateCalls>(private_calls)](std::uint32_t location,
                                                                                      const SimEvent& event) {
        if (auto calls = model.lock()) calls->on_posted_event(location, event);
    });
    // The applications, windows and their Accessibility elements.
    export_ax_get_window(*private_calls);
    auto applications = std::make_shared<SimApplications>(events);
    Installed<Applications>::set(applications);
    Installed<AppKit>::set(std::make_shared<SimAppKit>(applications, dispatch, workspace));
    Installed<WindowServer>::set(std::make_shared<SimWindowServer>());
    Installed<AxElements>::set(std::make_shared<SimAxElements>());
    // No camera device: the camera watcher reports none in use.
    Installed<Camera>::set(std::make_shared<SimCamera>());
}

}  // namespace quilmet::platform::sim
