// The host transition with scripted openings, preparations and writes, the real receiver access
// and the manual clock: its claim, what it checks before touching a device, the order of the
// moves, and the departure wait.

#include <gtest/gtest.h>

#include <chrono>

#include "host_switch_fakes.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using testing::DeviceRoute;
using testing::HostSwitchError;
using testing::settle;
using Strings = std::vector<std::string>;

const DeviceRoute kKeyboard = DeviceRoute::Bolt{"QMBOLT01", 1};
const DeviceRoute kMouse = DeviceRoute::Bolt{"qmbolt01", 2};  // the keyboard's receiver, other case
const DeviceRoute kAway = DeviceRoute::Unifying{"A1B2C3D4", 1};
const DeviceRoute kDirect = DeviceRoute::Direct{0x046D, 0xB034};
// Initialised after kKeyboard, which it reads; within one file, globals are set up in the order
// they are written.
const std::string kKeyboardText = core::hid::fmt_device_route(kKeyboard);

// Runs a single transition without the watcher around it. The fake writes each opening,
// preparation and write into one list, so the order of the moves can be compared as text; real
// receiver access shows what is locked and claimed.
class HostTransition : public ::testing::Test {
protected:
    // Only the keyboard is connected at first. Opening another route fails unless the test
    // connects it, while devices behind the keyboard's receiver use its channel.
    void SetUp() override { fake.connect(kKeyboard, &clock); }

    // Does not settle, so it may also be called from inside a running step, as one ending of the
    // departure test does. Elsewhere the caller settles afterwards.
    void publish(HostSwitchTargets list) { links->send_replace(std::move(list)); }
    // Publishes the same link it hands to the transition, because the transition compares the two
    // once it has the access. The link is copied into the list before it is moved into the inputs.
    void start(HostSwitchLink link, std::uint8_t host = 1) {
        publish({link});
        HostTransitionInputs inputs{std::move(link), host,          links->subscribe(), device::ChannelPool(nullptr),
                                    access,          gate.second,   &clock,             fake.steps()};
        task.emplace(runtime::spawn_task(ctx->get_executor(), run_host_transition(std::move(inputs))));
        settle(*ctx);
    }
    bool finished() { return task->is_finished(); }
    std::uint64_t claims() const { return access.claim_counts()[device::ReceiverClaimKind::HostSwitch]; }
    // Counts records under the watcher's own target. Zero means that the transition neither failed
    // nor gave up waiting for the departure; records about linked devices use another target.
    std::size_t logged_here() const {
        std::size_t n = 0;
        for (const auto& r : logs.records()) n += r.target == kHostSwitchWatcherTarget ? 1 : 0;
        return n;
    }

    quilmet::testing::LogCapture logs{"debug"};
    quilmet::testing::ManualClock clock;
    testing::FakeHostSwitchSteps fake;
    std::optional<HostSwitchTargetsSender> links{std::in_place, HostSwitchTargets{}};
    device::ReceiverAccess access;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    // Optional so that a test can destroy the run time while a transition is suspended in it.
    std::optional<asio::io_context> ctx{std::in_place};
    std::optional<runtime::JoinHandle<void>> task;
};

TEST_F(HostTransition, TheClaimCoversTheAccessWaitAndEndsWithTheTransition) {
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped while waiting" : "granted");
        // The transition needs exclusive access, so this one shared lease holds it at its first
        // wait.
        auto lease = device::try_acquire_receiver_access_shared(access);
        ASSERT_TRUE(lease);
        start({kKeyboard, {}});
        // The claim is already counted although the access has not been granted and no device was
        // touched. That is how sessions learn that they must step aside.
        EXPECT_EQ(claims(), 1u);
        EXPECT_TRUE(fake.calls.empty());
        if (dropped) {
            // The handle goes first, then the context with the suspended transition; the claim
            // must end through destructors alone.
            task.reset();
            ctx.reset();  // the run time goes with the waiting transition
        } else {
            lease->release();
            settle(*ctx);
            EXPECT_EQ(claims(), 1u);  // through the departure wait
            publish({});
            settle(*ctx);
            EXPECT_TRUE(finished());
        }
        EXPECT_EQ(claims(), 0u);
        // A new shared lease can be taken only if no exclusive one is left behind.
        EXPECT_TRUE(device::try_acquire_receiver_access_shared(access).has_value());
        fake.calls.clear();
        // A fresh context for the next round; the dropped case has none left.
        ctx.emplace();
    }
}

TEST_F(HostTransition, NothingIsTouchedWhenSuspendedOrTheLinkChanged) {
    struct Case {
        const char* name;
        bool suspended;
        HostSwitchTargets published;  // at the grant
    };
    const HostSwitchLink link{kKeyboard, {kMouse}};
    const std::vector<Case> cases{
        {"suspended", true, {link}},
        {"linked device added", false, {{kKeyboard, {kMouse, kDirect}}}},
        {"reordered", false, {{kKeyboard, {kDirect, kMouse}}}},
        {"gone", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held so that the transition waits while the gate and the links change. What it must
        // judge is the state at the grant, not the one at its start.
        auto lease = device::try_acquire_receiver_access_shared(access);
        start(link);
        if (c.suspended) set_device_io_suspended(gate.first, true);
        // The suspended case publishes the unchanged link, so the gate alone can be what stops
        // that transition.
        publish(c.published);
        lease->release();
        settle(*ctx);
        // Resuming afterwards shows that the move was given up and not merely put off: there are
        // still no calls.
        set_device_io_suspended(gate.first, false);
        settle(*ctx);
        EXPECT_TRUE(finished());
        EXPECT_TRUE(fake.calls.empty());
        EXPECT_EQ(logged_here(), 0u);
        EXPECT_EQ(claims(), 0u);
    }
}

TEST_F(HostTransition, MovesTheKeyboardLastAndSkipsWhatCannotMove) {
    fake.connect(kDirect, &clock);
    // Lets the preparation of device index 3 fail, as on a device whose slot for host 1 is empty.
    fake.prepare_fails.emplace(0x03, HostSwitchError::HostSlotEmpty{1});
    // kAway is not connected; slot 3 shares the keyboard's receiver but cannot take host 1.
    start({kKeyboard, {kAway, DeviceRoute::Bolt{"QMBOLT01", 3}, kMouse, kDirect}});
    // Each linked device is finished before the next one begins. The unconnected one gets no
    // further than its opening, and slot 3 gets a preparation but no write. The mouse uses the
    // keyboard's channel although its uid is in other case. The direct mouse needs a channel of
    // its own and has index 0xff. The keyboard is prepared first and written last.
    const Strings expected{
        "open " + kKeyboardText,
        "prepare 0x01 on " + kKeyboardText,
        "open " + core::hid::fmt_device_route(kAway),
        "prepare 0x03 on " + kKeyboardText,
        "prepare 0x02 on " + kKeyboardText,  // borrowed: no second opening
        "write 0x02",
        "open " + core::hid::fmt_device_route(kDirect),
        "prepare 0xff on " + core::hid::fmt_device_route(kDirect),
        "write 0xff",
        "write 0x01",
    };
    EXPECT_EQ(fake.calls, expected);
    const auto skipped = logs.find("linked device host switch preparation failed");
    // One for the failed opening and one for the failed preparation, in list order. Neither stops
    // the devices after it.
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].target, device::kHostSwitchTarget);
    EXPECT_EQ(*skipped[0].field("error"), "configured linked device is not connected");
    EXPECT_EQ(*skipped[0].field("route"), core::hid::fmt_device_route(kAway));
    EXPECT_EQ(*skipped[0].field("host"), "1");
    EXPECT_EQ(*skipped[1].field("error"), "host 1 is not paired on this device");
    EXPECT_EQ(logs.count("keyboard host switched", device::kHostSwitchTarget), 1u);

    // Held exclusive through the departure wait, which ends when the keyboard leaves the links.
    EXPECT_FALSE(finished());
    // Even a shared lease is refused, so no session can start on a receiver before the departure
    // wait is over.
    EXPECT_FALSE(device::try_acquire_receiver_access_shared(access).has_value());
    publish({});
    settle(*ctx);
    EXPECT_TRUE(finished());
    EXPECT_EQ(claims(), 0u);
    EXPECT_EQ(logged_here(), 0u);
}

TEST_F(HostTransition, AFailingLinkedWriteDoesNotStopTheKeyboard) {
    // The mouse is prepared without trouble and fails only at its write, which is logged under
    // another message than a failed preparation.
    fake.write_fails.emplace(0x02, HostSwitchError::TimedOut{"writing current host"});
    start({kKeyboard, {kMouse}});
    EXPECT_EQ(fake.calls.back(), "write 0x01");
    const auto failed = logs.find("linked device host switch failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("error"), "HID++ operation timed out while writing current host");
}

TEST_F(HostTransition, AKeyboardThatCannotMoveLeavesEveryLinkedDevice) {
    struct Case {
        const char* name;
        DeviceRoute keyboard;
        std::optional<HostSwitchError> prepare;
        std::optional<HostSwitchError> write;
        const char* error;
        // How far the transition got. One call is the keyboard's opening and two add its
        // preparation, so no linked device was touched. Six are the keyboard's opening and
        // preparation, the mouse's preparation and write, the failed opening of the direct device,
        // and the keyboard's write.
        std::size_t calls;
    };
    const std::vector<Case> cases{
        {"not connected", DeviceRoute::Bolt{"OTHER", 1}, {}, {}, "configured keyboard is not connected", 1},
        {"raw", DeviceRoute::RawHid{0x046D, 0xC548, 0xFF00, 1, "x"}, {}, {}, "configured keyboard is not connected",
         1},
        {"preparation", kKeyboard, HostSwitchError::Hidpp{"ChangeHost is unsupported"}, {},
         "HID++ protocol error: ChangeHost is unsupported", 2},
        {"keyboard write", kKeyboard, {}, HostSwitchError::TimedOut{"writing current host"},
         "HID++ operation timed out while writing current host", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The failures are keyed by device index and would carry over into the next case.
        fake.calls.clear();
        fake.prepare_fails.clear();
        fake.write_fails.clear();
        if (c.prepare) fake.prepare_fails.emplace(0x01, *c.prepare);
        if (c.write) fake.write_fails.emplace(0x01, *c.write);
        logs.clear();
        start({c.keyboard, {kMouse, kDirect}});
        // No departure wait follows a keyboard that did not move, so the transition ends without
        // any change to the links or the clock.
        EXPECT_TRUE(finished());
        EXPECT_EQ(fake.calls.size(), c.calls);
        const auto failed = logs.find("keyboard host switch failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].target, kHostSwitchWatcherTarget);
        EXPECT_EQ(*failed[0].field("error"), c.error);
        EXPECT_EQ(*failed[0].field("route"), core::hid::fmt_device_route(c.keyboard));
        EXPECT_EQ(*failed[0].field("host"), "1");
        EXPECT_EQ(claims(), 0u);
    }
}

TEST_F(HostTransition, AKeyboardAlreadyOnTheHostStillMovesItsLinkedDevices) {
    // The fake now reports the keyboard as being on the requested host already. Its write call
    // still comes last, but its result starts no wait.
    fake.already_there[0x01] = true;
    start({kKeyboard, {kMouse}});
    EXPECT_EQ(fake.calls, (Strings{"open " + kKeyboardText, "prepare 0x01 on " + kKeyboardText,
                                   "prepare 0x02 on " + kKeyboardText, "write 0x02", "write 0x01"}));
    // The keyboard is still in the published links, so a departure wait would have kept the
    // transition running here.
    EXPECT_TRUE(finished());  // no departure wait
    EXPECT_EQ(claims(), 0u);
    EXPECT_FALSE(logs.contains("keyboard host switched"));
    EXPECT_EQ(logged_here(), 0u);
}

TEST_F(HostTransition, AnOpeningThatNeverAnswersTimesOutAndTheNextDeviceMoves) {
    fake.connect(kDirect, &clock);
    // Connected, but its opening does not answer. That differs from an unconnected device, whose
    // opening fails at once.
    fake.hanging.insert(core::hid::fmt_device_route(kDirect));
    start({kKeyboard, {kDirect, kMouse}});
    // The mouse is next in the list and has not been prepared: the devices are handled one after
    // another, so a hanging one holds up the rest until its time is up.
    EXPECT_EQ(fake.calls.back(), "open " + core::hid::fmt_device_route(kDirect));
    clock.advance(5s);
    settle(*ctx);
    const auto skipped = logs.find("linked device host switch preparation failed");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(*skipped[0].field("error"), "HID++ operation timed out while opening linked device channel");
    // The list ends with the keyboard's write, so the timeout cost only the one device.
    EXPECT_EQ(fake.calls.back(), "write 0x01");
}

TEST_F(HostTransition, TheDepartureWaitHasOneDeadline) {
    const HostSwitchLink link{kKeyboard, {}};
    struct Case {
        const char* name;
        int ending;  // 0 keyboard gone before the first check, 1 the deadline, 2 the links sender gone
    };
    for (const Case c : {Case{"gone at once", 0}, Case{"deadline", 1}, Case{"sender gone", 2}}) {
        SCOPED_TRACE(c.name);
        logs.clear();
        if (c.ending == 0) {
            // The keyboard leaves the list as its write goes out, before the wait looks.
            fake.on_write = [&](std::uint8_t index) {
                // Runs inside the keyboard's write, so the list is already empty when the
                // departure wait first reads it. The wait must check the current value and not
                // only later changes.
                if (index == 0x01) publish({});
            };
            start(link);
            // Cleared so that the next cases keep the keyboard listed while it is written.
            fake.on_write = nullptr;
        } else if (c.ending == 1) {
            start(link);
            // The steps add up to 6 s + 3 s + 999 ms = 9.999 s, where the wait must still run; one
            // more millisecond reaches the deadline of 10 s. If each change of the links restarted
            // it, only one second would have passed since the last one and the wait would go on.
            clock.advance(6s);
            publish({link, {kDirect, {}}});  // changes that keep the keyboard listed
            settle(*ctx);
            clock.advance(3s);
            publish({link});
            settle(*ctx);
            clock.advance(999ms);
            settle(*ctx);
            EXPECT_FALSE(finished());
            clock.advance(1ms);
            settle(*ctx);
        } else {
            start(link);
            // With the sender gone no further list can arrive, so the wait ends at once instead of
            // running to its deadline, and logs nothing.
            links.reset();
            settle(*ctx);
        }
        EXPECT_TRUE(finished());
        EXPECT_EQ(logs.count("host transition departure was not observed"), c.ending == 1 ? 1u : 0u);
        if (c.ending == 1) {
            EXPECT_EQ(*logs.find("host transition departure was not observed")[0].field("route"), kKeyboardText);
        }
        EXPECT_EQ(claims(), 0u);
        // Only the case that dropped the sender gets here without one; start() publishes through
        // it.
        if (!links) links.emplace(HostSwitchTargets{});
    }
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
