#include "quilmet/agent-core/watchers/gesture_dispatch.hpp"

#include <functional>
#include <utility>

#include "quilmet/agent-core/runtime/session_reset.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::watchers {

using input_runtime::InputSource;
using input_runtime::LifecycleControl;

std::size_t SessionKeyHash::operator()(const SessionKey& key) const {
    return input_runtime::hash_value(InputSource{key});
}

std::size_t ActivePressKeyHash::operator()(const ActivePressKey& key) const {
    return input_runtime::hash_value(key.control, SessionKeyHash{}(key.session));
}

void forget_active_press(ActivePressTable& presses, const SessionKey& session, const LifecycleControl& control) {
    presses.erase(ActivePressKey{session, control});
}

void reset_gesture_input_state(GestureDispatch& dispatch, const SessionKey& session) {
    input_runtime::reset_session_input_state(dispatch.lifecycle, dispatch.scroll, InputSource{session},
                                             [&](const InputSource&) {
                                                 dispatch.thumbwheel_states.erase(session);
                                                 std::erase_if(dispatch.active_presses, [&](const auto& entry) {
                                                     return entry.first.session == session;
                                                 });
                                             });
}

}  // namespace quilmet::agent_core::watchers
