#pragma once
// Fresh stand-ins of the applications, the window server and the Accessibility elements, installed
// for one scope (a test). Media-key events are made in the given events stand-in; the private
// `_AXUIElementGetWindow` is exported through the given private calls (in ApplicationServices,
// found in the default scope).

#include <memory>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/accessibility_elements.hpp"
#include "quilmet/platform/sim/private_calls.hpp"
#include "quilmet/platform/sim/window_server.hpp"
#include "quilmet/platform/sim/applications.hpp"

namespace quilmet::platform::sim {

inline constexpr const char* kAxGetWindowSymbol = "_AXUIElementGetWindow";

inline void export_ax_get_window(SimPrivateCalls& calls) {
    calls.export_symbol(kApplicationServicesPath, kAxGetWindowSymbol,
                        reinterpret_cast<void*>(SimAxElements::get_window_function()));
}

struct ScopedSimApplications {
    ScopedSimApplications(std::shared_ptr<SimEvents> events, const std::shared_ptr<SimPrivateCalls>& calls)
        : applications(std::make_shared<SimApplications>(std::move(events))) {
        if (calls) export_ax_get_window(*calls);
    }

    std::shared_ptr<SimApplications> applications;
    std::shared_ptr<SimWindowServer> window_server = std::make_shared<SimWindowServer>();
    std::shared_ptr<SimAxElements> ax = std::make_shared<SimAxElements>();

    ScopedInstall<Applications> install_applications{applications};
    ScopedInstall<WindowServer> install_window_server{window_server};
    ScopedInstall<AxElements> install_ax{ax};
};

}  // namespace quilmet::platform::sim
