// Receiver helpers against simulated receivers: both uid texts, the arrival trigger with its
// announcements, and the caller's bounded wait that looks at the write first.

#include <gtest/gtest.h>

#include "exchange_fixture.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/receiver.hpp"
#include "quilmet/hidpp/register.hpp"

namespace quilmet::hidpp::test {
namespace {

using namespace std::chrono_literals;
using quilmet::testing::LogCapture;

// Serves both as the bound in bounded_trigger() and as the ack's delay in the tie test, which puts
// the two at the same instant.
constexpr Duration kProbeAttempt = 750ms;

// Pairs slots 0 and 2, which are announced as devices 1 and 3; the first has its link up, the
// second down. The gap shows that device numbers follow the slot, not the count of paired devices.
sim::ReceiverSpec unifying(sim::Bytes uid = {0x12, 0xAB, 0x0C, 0xFF}) {
    sim::ReceiverSpec r;
    r.family = sim::ReceiverFamily::Unifying;
    r.uid = std::move(uid);
    r.slots[0] = sim::SlotSpec{2, true, true, 0, 0x4082, {}, std::nullopt, std::nullopt};
    r.slots[2] = sim::SlotSpec{1, true, false, 0, 0x4023, {}, std::nullopt, std::nullopt};
    return r;
}

// Pairs nothing, so a test that wants announcements must fill slots itself.
sim::ReceiverSpec bolt(sim::Bytes uid) {
    sim::ReceiverSpec r;
    r.uid = std::move(uid);
    return r;
}

const sim::RequestKey kTrigger = sim::RequestKey::reg(kReceiverIndex, kWriteShortRegister, 0x02);

using Uid = Result<std::string, ReceiverError>;

class ReceiverTest : public ExchangeFixture {
protected:
    // An empty outer optional means the deadline came first; otherwise the inner Result is the
    // trigger's own. This is a plain function, not a coroutine, so the deadline is fixed when it
    // is called and not when the returned awaitable first runs.
    asio::awaitable<std::optional<Result<void, RegisterError>>> bounded_trigger() {
        return with_deadline_write_first(clock, clock.now() + kProbeAttempt, trigger_device_arrival(channel));
    }
};

TEST_F(ReceiverTest, UnifyingUidIsEightUpperCaseHexDigits) {
    open_receiver(unifying());
    auto uid = run(read_unifying_receiver_uid(channel));
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, "12AB0CFF");
    EXPECT_EQ(written(), (std::vector<std::string>{"10 FF 83 B5 03 00 00"}));

    // A short answer has room for three parameter bytes: the page 03, then 12 and AB. The missing
    // 0C and FF read as zeros, so the uid becomes 12AB0000 and no error is raised.
    node->add_fault({.key = sim::RequestKey::reg(kReceiverIndex, kReadLongRegister, 0xB5), .times = 1,
                     .form = sim::AnswerForm::Short});
    EXPECT_EQ(*run(read_unifying_receiver_uid(channel)), "12AB0000");

    node->add_fault({.key = sim::RequestKey::reg(kReceiverIndex, kReadLongRegister, 0xB5), .times = 1,
                     .error_code = 2});
    auto refused = run(read_unifying_receiver_uid(channel));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ReceiverError(RegisterError(RegisterError::RegisterAccess{RegisterErrorCode::InvalidAddress})));
}

TEST_F(ReceiverTest, BoltUidKeepsAllSixteenBytesAndMustBeUtf8) {
    const sim::Bytes ascii_and_nuls{'4', 'A', '1', 'B', '2', 'C', '3', 'D', 0, 0, 0, 0, 0, 0, 0, 0};
    open_receiver(bolt(ascii_and_nuls));
    auto uid = run(read_bolt_receiver_uid(channel));
    ASSERT_TRUE(uid);
    EXPECT_EQ(uid->size(), 16u);
    // The explicit length keeps the eight NULs; a plain C string would end at the first one.
    EXPECT_EQ(*uid, std::string("4A1B2C3D\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(written(), (std::vector<std::string>{"10 FF 83 FB 00 00 00"}));

    // 0xFF cannot occur in UTF-8. It replaces the 'B', so the register read itself succeeds and
    // the uid check is what fails.
    node->with_receiver([](sim::ReceiverModel& r) { r.spec().uid[3] = 0xFF; });
    auto invalid = run(read_bolt_receiver_uid(channel));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), ReceiverError(RegisterError(RegisterError::UnsupportedResponse{})));

    // The stored uid is still invalid, but the refusal is reported first, since no bytes arrive to
    // be checked.
    node->add_fault({.key = sim::RequestKey::reg(kReceiverIndex, kReadLongRegister, 0xFB), .times = 1,
                     .error_code = 2});
    auto refused = run(read_bolt_receiver_uid(channel));
    EXPECT_EQ(refused.error(), ReceiverError(RegisterError(RegisterError::RegisterAccess{RegisterErrorCode::InvalidAddress})));
}

TEST_F(ReceiverTest, TriggerIsAckedThenEachPairedSlotIsAnnounced) {
    open_receiver(unifying());
    auto listener = std::make_shared<RecordingListener>();
    channel->listeners()->insert(99, listener);
    ASSERT_TRUE(run(trigger_device_arrival(channel)));
    EXPECT_EQ(written(), (std::vector<std::string>{"10 FF 80 02 02 00 00"}));

    // Each announcement needs the simulated clock to move on, so two steps bring the two paired
    // slots.
    advance(100ms);
    advance(100ms);
    listener->wait_for(3);
    // The list is also filled while reports are being received, so it is read under the listener's
    // mutex.
    std::lock_guard g(listener->mutex_);
    ASSERT_EQ(listener->seen.size(), 3u);
    // Slot 0 is announced as device 1, kind 2 is the low digit of 0x22, and the id 0x4082 is sent
    // low byte first as 82 40.
    EXPECT_EQ(hex(listener->seen[1].first.bytes()), "01 41 04 22 82 40");
    EXPECT_FALSE(listener->seen[1].second);
    EXPECT_EQ(hex(listener->seen[2].first.bytes()), "03 41 04 61 23 40");  // link down: bit 6
}

TEST_F(ReceiverTest, UnifyingConnectionsCarryEveryReceiverKind) {
    sim::ReceiverSpec r = unifying();
    const std::vector<std::pair<std::uint8_t, ReceiverDeviceKind>> kinds{
        {7, ReceiverDeviceKind::Remote}, {8, ReceiverDeviceKind::Trackball}, {9, ReceiverDeviceKind::Touchpad}};
    // Slots 0 to 2 are overwritten, including the two that unifying() had paired, so the events
    // come in the order of the table above.
    for (std::size_t i = 0; i < kinds.size(); ++i) r.slots[i] = sim::SlotSpec{kinds[i].first, true, true, 0, 0x4001, {}, std::nullopt, std::nullopt};
    r.slots[3] = sim::SlotSpec{10, true, true, 0, 0x4002, {}, std::nullopt, std::nullopt};  // a tablet, which the Unifying kinds lack
    open_receiver(r, {}, kUnifyingReceiverProductId);
    // Subscribing before the trigger means no announcement can slip by unheard.
    auto sub = subscribe_receiver_events(channel);
    ASSERT_TRUE(sub);
    auto events = std::get<ReceiverEventSubscription::Unifying>(sub->value).subscribe();
    ASSERT_TRUE(run(trigger_device_arrival(channel)));
    for (int i = 0; i < 4; ++i) advance(100ms);
    for (const auto& [code, kind] : kinds) {
        auto event = events.recv();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, kind) << int{code};
        EXPECT_EQ(to_device_kind(unifying_device_kind(event->kind)), to_device_kind(kind)) << int{code};
    }
    auto tablet = events.recv();
    ASSERT_TRUE(tablet);
    EXPECT_EQ(tablet->kind, ReceiverDeviceKind::Tablet);
    EXPECT_EQ(to_device_kind(tablet->kind), core::config::DeviceKind::Tablet);
    // The tablet survives as a receiver kind but is lost when narrowed to the Unifying kinds, so
    // code that needs it must convert straight from the receiver kind.
    EXPECT_EQ(unifying_device_kind(tablet->kind), UnifyingDeviceKind::Unknown);
}

TEST_F(ReceiverTest, AnnouncementsBeforeTheAckAreStillSeen) {
    sim::ReceiverSpec r = bolt(sim::Bytes(16, 0x41));
    r.slots[0] = sim::SlotSpec{2, true, true, 0, 0x4082, {}, std::nullopt, std::nullopt};
    r.slots[1] = sim::SlotSpec{1, true, true, 0, 0x4023, {}, std::nullopt, std::nullopt};
    r.arrival_before_ack = true;
    open_receiver(r);
    auto sub = subscribe_receiver_events(channel);
    auto events = std::get<ReceiverEventSubscription::Bolt>(sub->value).subscribe();
    auto trigger = spawn(trigger_device_arrival(channel));
    poll();
    advance(100ms);
    // Waits until the first announcement has been handled, then polls, so the trigger has had its
    // chance to finish on the wrong report.
    wait_received(1);
    poll();
    EXPECT_FALSE(trigger->has_value());  // the first announcement is in, the ack is not
    advance(100ms);
    run_until([&] { return trigger->has_value(); });
    EXPECT_TRUE(**trigger);
    for (std::uint8_t slot : {1, 2}) {
        auto event = events.recv();
        ASSERT_TRUE(event);
        const auto* connected = event->get_if<ReceiverPairingNotification::DeviceConnected>();
        ASSERT_NE(connected, nullptr);
        EXPECT_EQ(connected->device_index, slot);
    }
    EXPECT_EQ(hex(node->requests().front().bytes), "10 FF 80 02 02 00 00");
}

TEST_F(ReceiverTest, TriggerRefusedGivesTheRegisterError) {
    open_receiver(unifying());
    // Error code 7 comes back as Busy, as a plain RegisterError without the ReceiverError wrapping
    // that the uid reads add.
    node->add_fault({.key = kTrigger, .times = 1, .error_code = 7});
    auto refused = run(trigger_device_arrival(channel));
    EXPECT_EQ(refused.error(), RegisterError(RegisterError::RegisterAccess{RegisterErrorCode::Busy}));
}

TEST_F(ReceiverTest, AckAtTheSameWakeUpAsTheDeadlineWins) {
    open_receiver(unifying());
    node->add_fault({.key = kTrigger, .times = 1, .delay = kProbeAttempt});
    auto bounded = spawn(bounded_trigger());
    poll();
    // The deadline passes and the ack is delivered to the request before the task next runs
    // (after the two announcements, which were due earlier).
    advance(kProbeAttempt);
    // All three reports, two announcements and the ack, must be in before the task runs again;
    // otherwise it could see the deadline alone and the tie would not be tested.
    wait_received(3);
    run_until([&] { return bounded->has_value(); });
    // A value here shows that the request was looked at before the timer, although both were
    // ready.
    ASSERT_TRUE(bounded->value().has_value());
    EXPECT_TRUE(*bounded->value());
}

TEST_F(ReceiverTest, AbandonedTriggerHoldsItsHeaderUntilTheLateAckOrOneSecond) {
    for (bool late_ack : {true, false}) {
        LogCapture logs;
        open_receiver(unifying());
        // The trigger is written but gets no ack, so the deadline is what ends the wait.
        node->add_fault({.key = kTrigger, .times = 1, .drop = true});
        auto expired = spawn(bounded_trigger());
        poll();
        advance(kProbeAttempt);
        run_until([&] { return expired->has_value(); });
        EXPECT_FALSE(expired->value().has_value());
        ASSERT_FALSE(observer->outcomes().empty());
        // Giving up at the outer deadline destroys the request before its own timeout, hence
        // Dropped and not Timeout.
        EXPECT_EQ(observer->outcomes().back().second, RequestOutcomeCode::Dropped);

        auto retry = spawn(trigger_device_arrival(channel));
        poll();
        EXPECT_EQ(written().size(), 1u) << late_ack;
        EXPECT_TRUE(logs.contains("hidpp request parked — replies with its header are still outstanding"));
        if (late_ack) {
            // Plays the missing ack of the abandoned trigger. It completes nothing, but settles
            // the late entry, so the parked retry can be written.
            node->emit({0x10, 0xFF, 0x80, 0x02, 0x00, 0x00, 0x00});
        } else {
            // The window runs from the moment of abandonment, and the clock has not moved since.
            // One nanosecond short of it the retry is still parked; the last nanosecond makes the
            // deadline equal to now, which counts as expired.
            advance(kLateReplyWindow - 1ns);
            poll();
            EXPECT_EQ(written().size(), 1u);
            advance(1ns);
        }
        run_until([&] { return retry->has_value(); });
        EXPECT_TRUE(**retry) << late_ack;
        EXPECT_EQ(written().size(), 2u) << late_ack;
        // The channel is closed before the next round opens its own, and the counts of written
        // reports start over with it.
        channel.reset();
    }
}

}  // namespace
}  // namespace quilmet::hidpp::test
