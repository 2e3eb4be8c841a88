#pragma once
// What the keyboard dispatch and watcher tests share: a keyboard plan with one bound and one
// unbound key, a record of that keyboard's diverted key, session keys, and a settle that runs a
// context until nothing is ready.

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quilmet/agent-core/watchers/keyboard_dispatch.hpp"

namespace quilmet::agent_core::watchers::testing {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::Button;
using core::hid::DeviceRoute;

inline const Button kBound = Button::control(0x00E0);
inline const Button kUnbound = Button::control(0x00E1);

inline orchestrator::KeyboardCapturePlan plan_for(std::string key, DeviceRoute route,
                                                  ActionKind action = ActionKind::Copy) {
    orchestrator::KeyboardCapturePlan plan{std::move(key), std::move(route), {}, {}};
    plan.keys = {{0x00E0, kBound}, {0x00E1, kUnbound}};
    plan.bindings = {{kBound, Binding::single(Action(action))}};
    return plan;
}

// The bound key still diverted.
inline device::CaptureRestore record_for(const DeviceRoute& route) {
    device::CaptureRestore record;
    record.route = route;
    record.records = std::vector<device::CaptureRestoreRecord>{{{}, 0x00E0}};
    return record;
}

inline SessionKey session_key(std::string device, std::uint64_t epoch) {
    return SessionKey{std::make_shared<const std::string>(std::move(device)), epoch};
}

inline void settle(asio::io_context& ctx) {
    for (;;) {
        ctx.restart();
        if (ctx.poll() == 0) return;
    }
}

}  // namespace quilmet::agent_core::watchers::testing
