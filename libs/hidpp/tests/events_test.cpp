// Listener registration, subscriber fan-out and the event-bearing handles on a real channel.

#include <gtest/gtest.h>

#include <set>

#include "channel_fixture.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/hidpp/feature_table.hpp"

namespace quilmet::hidpp::test {
namespace {

// The device and feature index that the handles here listen to. Notifications use them by default,
// and a test that wants one to be ignored changes either of them.
constexpr std::uint8_t kDev = 2;
constexpr std::uint8_t kWheel = 5;

// A HID++ 2.0 notification report (software id 0 unless given).
std::vector<std::uint8_t> notification(std::uint8_t function, std::vector<std::uint8_t> params, std::uint8_t sw = 0,
                                       std::uint8_t dev = kDev, std::uint8_t feat = kWheel) {
    // The fourth byte shares function and software id: function 1 with id 0 is 0x10, with id 1 it
    // is 0x11. An id other than 0 marks a reply and not an event.
    std::vector<std::uint8_t> r{kShortReportId, dev, feat, static_cast<std::uint8_t>(function << 4 | sw)};
    // Pads or cuts the parameters to the three bytes that a short report holds.
    params.resize(3, 0);
    r.insert(r.end(), params.begin(), params.end());
    return r;
}

using Wheel = HiResWheelEvent;
// The decoded form of the bytes sent by move(): in 0x15 the high nibble gives true and the low one
// 5, and 0x01 0x02 is read high byte first, 1 * 256 + 2 = 258.
const Wheel kMove{Wheel::WheelMovement{true, 5, 258}};
const Wheel kRatchet{Wheel::RatchetSwitch{true}};

// Pushed input is handled by the channel's reader, so tests wait for events with recv() instead of
// expecting them right after the push.
class EventsTest : public ChannelFixture {
protected:
    void SetUp() override { open(); }
    void move() { transport->push_input(notification(0, {0x15, 0x01, 0x02})); }
    void ratchet() { transport->push_input(notification(1, {0x01})); }
};

TEST_F(EventsTest, TwoHandlesTwoListenersReleasingOneLeavesTheOther) {
    auto first = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    auto second = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    // Ids are handed out by the channel one after another, so the second handle gets its own
    // listener and does not share the first one's.
    EXPECT_EQ(second->listener_id(), first->listener_id() + 1);
    auto rx1 = first->subscribe();
    auto rx2 = second->subscribe();
    move();
    EXPECT_EQ(rx1.recv(), kMove);
    EXPECT_EQ(rx2.recv(), kMove);

    // The handle owns its registration: dropping the last reference removes the listener and
    // closes the queue, while the second handle keeps receiving.
    first.reset();
    EXPECT_EQ(channel->listeners()->size(), 1u);
    ratchet();
    EXPECT_EQ(rx2.recv(), kRatchet);
    EXPECT_EQ(rx1.recv(), std::nullopt);  // closed once its listener went
}

TEST_F(EventsTest, RepliesAndForeignMessagesReachNoSubscriber) {
    auto wheel = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    auto rx = wheel->subscribe();
    // A reply with software id 0 that completed a request is still no event.
    auto pending = spawn_request({kDev, kWheel, 0x00});
    // Lets the request get registered first. Without this the movement could arrive before
    // anything waits for it and would count as an event.
    poll();
    move();
    run_until([&] { return pending->has_value(); });
    transport->push_input(notification(0, {0x15, 0x01, 0x02}, 1));          // a stray reply of ours
    transport->push_input(notification(0, {0x15, 0x01, 0x02}, 0, kDev + 1));  // another device
    transport->push_input(notification(0, {0x15, 0x01, 0x02}, 0, kDev, 6));   // another feature
    ratchet();
    // Nothing signals that a message was ignored. Since events keep their order, getting the
    // ratchet first proves that the four movements before it were dropped.
    EXPECT_EQ(rx.recv(), kRatchet);  // the first thing to arrive
}

TEST_F(EventsTest, SubscribersGetCopiesInOrderAndLateOnesOnlyLaterEvents) {
    auto wheel = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    auto a = wheel->subscribe();
    // Held in an optional so that this one receiver can be destroyed while its neighbours live on.
    std::optional<EventReceiver<Wheel>> dropped = wheel->subscribe();
    auto b = wheel->subscribe();
    move();
    EXPECT_EQ(a.recv(), kMove);
    EXPECT_EQ(b.recv(), kMove);
    dropped.reset();
    // Dropping a receiver does not touch the list at once, so the count stays at 3 until the next
    // publish finds the closed queue.
    EXPECT_EQ(wheel->subscribers()->size(), 3u);
    ratchet();
    EXPECT_EQ(a.recv(), kRatchet);
    EXPECT_EQ(b.recv(), kRatchet);
    EXPECT_EQ(wheel->subscribers()->size(), 2u);  // pruned at that publish
    auto late = wheel->subscribe();
    move();
    EXPECT_EQ(late.recv(), kMove);
    // The late receiver got only the movement sent after it joined, not the two earlier events.
    EXPECT_TRUE(!late.try_recv());
}

TEST_F(EventsTest, ListenerRemovedDuringDeliveryStillGetsThatMessage) {
    auto wheel = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    auto rx = wheel->subscribe();
    // The snapshot shares ownership of the listeners, so a handle released in the middle of a
    // delivery cannot destroy one that is still being called.
    auto in_hand = channel->listeners()->snapshot();  // what a reader holds mid-delivery
    wheel.reset();
    auto message = HidppMessage::from_report(notification(0, {0x15, 0x01, 0x02}));
    for (auto& l : in_hand) l->on_report(*message, false);
    EXPECT_EQ(rx.try_recv().value(), kMove);
    // The snapshot was the last owner of the listener. Only now does the queue close, and the
    // movement pushed next reaches nobody.
    in_hand.clear();
    move();
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST_F(EventsTest, ReleasingTheLastHandleClosesItsQueuesAfterWhatIsQueued) {
    auto wheel = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    auto rx = wheel->subscribe();
    // Reading from rx would empty the queue this test needs full, so a second receiver tells when
    // both events have arrived.
    auto probe = wheel->subscribe();
    move();
    ratchet();
    // One publish reaches every queue: once the probe has both, so has rx.
    EXPECT_EQ(probe.recv(), kMove);
    EXPECT_EQ(probe.recv(), kRatchet);
    wheel.reset();
    EXPECT_EQ(channel->listeners()->size(), 0u);
    // Closing does not discard: both queued events come out in order before the end is reported.
    EXPECT_EQ(rx.recv(), kMove);
    EXPECT_EQ(rx.recv(), kRatchet);
    EXPECT_EQ(rx.recv(), std::nullopt);

    // A receiver already waiting wakes with the end.
    auto other = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    auto idle = other->subscribe();
    auto waiting = spawn(idle.async_recv(asio::use_awaitable));
    // Runs the coroutine up to its wait, so that the release below has to wake a suspended
    // receiver and not one that starts on a closed queue.
    poll();
    EXPECT_FALSE(waiting->has_value());
    other.reset();
    run_until([&] { return waiting->has_value(); });
    EXPECT_EQ(**waiting, std::nullopt);
}

TEST_F(EventsTest, WirelessStatusHandleDoesNotKeepTheChannel) {
    std::weak_ptr<HidppChannel> weak = channel;
    auto status = std::make_shared<feature::WirelessDeviceStatus>(channel, kDev, 4);
    // Only the fixture owns the channel; the status handle holds no counted reference, which is
    // why the reset further down can destroy it.
    EXPECT_EQ(weak.use_count(), 1);
    auto rx = status->subscribe();
    transport->push_input(notification(0, {1, 1, 1}, 0, kDev, 4));
    auto got = rx.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status.kind, WirelessStatusKind::Reconnection);
    channel.reset();
    EXPECT_TRUE(weak.expired());
    status.reset();  // the registry is gone: nothing to remove
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST_F(EventsTest, TokenAfterTheChannelIsGoneAndIdWrap) {
    auto wheel = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    // Sets the counter to its last value, so the next handle takes 0xFFFFFFFF and the one after it
    // wraps round to 0. The first handle's lower id stays registered meanwhile.
    channel->next_listener_id = 0xFFFFFFFF;
    auto at_top = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    auto wrapped = std::make_shared<feature::HiResWheel>(channel, kDev, kWheel);
    EXPECT_EQ(at_top->listener_id(), 0xFFFFFFFFu);
    EXPECT_EQ(wrapped->listener_id(), 0u);
    // The resets have no expectation of their own: handles must simply be releasable after the
    // fixture has let go of its channel.
    channel.reset();
    wheel.reset();
    at_top.reset();
    wrapped.reset();
}

TEST_F(EventsTest, RootHandleSitsAtIndexZero) {
    EXPECT_EQ(feature::Root(channel, kDev, 9).feature_index(), 0);
    // The table builds handles with their type erased. The index 9 is ignored for Root here too,
    // and asking for another type gives null instead of a wrong cast.
    auto erased = lookup_feature(0x0000)->constructors.front().construct(channel, kDev, 9);
    EXPECT_EQ(erased.as<feature::Root>()->feature_index(), 0);
    EXPECT_EQ(erased.as<feature::FeatureSet>(), nullptr);
}

TEST_F(EventsTest, TableConstructorsMakeFortySixTypesFifteenWithListeners) {
    // Keys identify handle types, so a type built by more than one constructor counts once here,
    // while the vector keeps each handle alive until the listeners have been counted.
    std::set<FeatureHandleKey> keys;
    std::vector<ErasedFeatureHandle> handles;
    for (const auto& row : feature_table_rows()) {
        for (const auto& ctor : row.constructors) {
            handles.push_back(ctor.construct(channel, kDev, 3));
            keys.insert(handles.back().key());
        }
    }
    EXPECT_EQ(keys.size(), kFeatureHandleTypeCount);
    EXPECT_EQ(channel->listeners()->size(), 15u);
    handles.clear();
    EXPECT_EQ(channel->listeners()->size(), 0u);
}

// The expected value has three states: true for Bolt, false for Unifying and empty for no
// subscription. The last case shows that a known product id is not enough without the matching
// vendor id.
TEST(ReceiverSubscription, PicksBoltUnifyingOrNothing) {
    struct Case {
        std::uint16_t vendor;
        std::uint16_t product;
        std::optional<bool> bolt;
    };
    const std::vector<Case> cases{{0x046D, 0xC548, true},   {0x046D, 0xC52B, false}, {0x046D, 0xC54D, false},
                                  {0x046D, 0xC52C, std::nullopt}, {0x046D, 0xC549, std::nullopt},
                                  {0x1234, 0xC548, std::nullopt}};
    for (const auto& c : cases) {
        auto transport = std::make_shared<quilmet::testing::FakeHidTransport>(hid::ReportSupport{}, c.vendor, c.product);
        auto channel = open_hidpp_raw_channel(transport).value();
        std::weak_ptr<HidppChannel> weak = channel;
        // The channel is moved in, so the subscription becomes its only owner. With no
        // subscription the channel must be gone at once; otherwise it goes when the subscription
        // is reset.
        auto sub = subscribe_receiver_events(std::move(channel));
        ASSERT_EQ(sub.has_value(), c.bolt.has_value()) << std::hex << c.product;
        if (!sub) {
            EXPECT_TRUE(weak.expired());
            continue;
        }
        EXPECT_EQ(sub->is_bolt(), *c.bolt);
        EXPECT_EQ(sub->channel()->listeners()->size(), 1u);
        auto registry = std::weak_ptr<ListenerRegistry>(sub->channel()->listeners());
        sub.reset();
        EXPECT_TRUE(weak.expired());
    }
}

TEST_F(EventsTest, ReceiverSubscriptionsDecodeConnections) {
    // Drops the channel opened by SetUp, because this test needs transports with the product ids
    // of particular receivers.
    transport.reset();
    channel.reset();
    auto bolt_transport = std::make_shared<quilmet::testing::FakeHidTransport>(hid::ReportSupport{}, 0x046D, 0xC548);
    auto bolt = subscribe_receiver_events(open_hidpp_raw_channel(bolt_transport).value());
    auto& b = std::get<ReceiverEventSubscription::Bolt>(bolt->value);
    auto brx = b.subscribe();
    bolt_transport->push_input({kShortReportId, 0xFF, 0x54, 0x00, 0x02, 0x00, 0x00});  // not decoded
    // 0x03 is the slot and 0x4B 0x40 the product id, low byte first, giving 0x404B. The low nibble
    // of 0x22 is kind 2, a mouse; its upper bits set both flags to true.
    bolt_transport->push_input({kShortReportId, 0x03, 0x41, 0x04, 0x22, 0x4B, 0x40});
    // The first event to arrive is the connection, so the 0x54 report before it left nothing in
    // the queue.
    auto connected = brx.recv();
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, (ReceiverPairingNotification{ReceiverPairingNotification::DeviceConnected{
                              3, 0x404B, ReceiverDeviceKind::Mouse, true, true}}));

    auto unifying_transport =
        std::make_shared<quilmet::testing::FakeHidTransport>(hid::ReportSupport{}, 0x046D, 0xC52B);
    auto unifying = subscribe_receiver_events(open_hidpp_raw_channel(unifying_transport).value());
    auto urx = std::get<ReceiverEventSubscription::Unifying>(unifying->value).subscribe();
    // Same layout with other values: slot 1, and in 0x48 the low nibble 8 is a trackball while the
    // upper bits turn both flags false.
    unifying_transport->push_input({kShortReportId, 0x01, 0x41, 0x04, 0x48, 0x4B, 0x40});
    EXPECT_EQ(urx.recv(), (UnifyingConnectionEvent{0x404B, 1, ReceiverDeviceKind::Trackball, false, false}));
}

}  // namespace
}  // namespace quilmet::hidpp::test
