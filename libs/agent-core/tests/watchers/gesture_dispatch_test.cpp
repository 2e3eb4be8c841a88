#include "quilmet/agent-core/watchers/gesture_dispatch.hpp"

#include <gtest/gtest.h>

#include "gesture_dispatch_fixture.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using input_runtime::InputSource;
using input_runtime::LifecycleControl;
using input_runtime::PressHandle;

SessionKey key(std::string text, std::uint64_t epoch) {
    return SessionKey{std::make_shared<const std::string>(std::move(text)), epoch};
}

class GestureInputReset : public testing_support::GestureDispatchTest {};

TEST_F(GestureInputReset, DropsOnlyTheSessionsOwnEntriesWhateverCopyOfTheTextNamesIt) {
    const auto old = key("bolt:1:1", 3);
    const auto current = key("bolt:1:1", 4);
    const LifecycleControl gesture{9, 0};
    for (const auto& session : {old, current}) {
        dispatch.thumbwheel_states[session] = ThumbwheelStates{};
        dispatch.active_presses[ActivePressKey{session, gesture}] = PressHandle{1, 0, InputSource{session}, gesture};
    }

    reset_gesture_input_state(dispatch, key("bolt:1:1", 3));  // another shared copy of the text

    EXPECT_EQ(dispatch.thumbwheel_states.size(), 1u);
    EXPECT_TRUE(dispatch.thumbwheel_states.contains(current));
    EXPECT_EQ(dispatch.active_presses.size(), 1u);
    EXPECT_TRUE(dispatch.active_presses.contains(ActivePressKey{current, gesture}));
    const auto events = lifecycle_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<input_runtime::lifecycle_event::CancelSource>(events[0]).source, InputSource{old});
    const auto items = scroll_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<input_runtime::ScrollOutput::Forget>(items[0].item).source, InputSource{old});
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
