#pragma once
// Fresh stand-ins of the areas the input hook and the injector use, installed for one scope (a test):
// events (whose taps need the Accessibility grant), Accessibility, the session values and the HID
// registry that names an event's sender, the keyboard layouts, and the dispatch queues with the main
// queue.

#include <memory>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/accessibility.hpp"
#include "quilmet/platform/sim/events.hpp"
#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/dispatch.hpp"
#include "quilmet/platform/sim/session.hpp"
#include "quilmet/platform/sim/text_input.hpp"

namespace quilmet::platform::sim {

struct ScopedSimInput {
    std::shared_ptr<SimAccessibility> accessibility = std::make_shared<SimAccessibility>();
    std::shared_ptr<SimEvents> events = std::make_shared<SimEvents>(accessibility);
    std::shared_ptr<SimSession> session = std::make_shared<SimSession>();
    std::shared_ptr<SimHid> hid = std::make_shared<SimHid>();
    std::shared_ptr<SimTextInput> text_input = std::make_shared<SimTextInput>();
    std::shared_ptr<SimDispatch> dispatch = std::make_shared<SimDispatch>();

    ScopedInstall<Accessibility> install_accessibility{accessibility};
    ScopedInstall<Events> install_events{events};
    ScopedInstall<Session> install_session{session};
    ScopedInstall<Hid> install_hid{hid};
    ScopedInstall<TextInput> install_text_input{text_input};
    ScopedInstall<Dispatch> install_dispatch{dispatch};
};

}  // namespace quilmet::platform::sim
