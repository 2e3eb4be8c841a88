/*
 * Feeds reports to the channel event listener and checks which source code, if any, it puts on its
 * queue. The result depends on the receiver family, on whether the report answers one of our own
 * requests, on active mute guards and on the feature indices recorded per device. Most tests call
 * the listener directly and read the queue at once. One lets two threads record and classify at
 * the same time, and the last registers the listener on a simulated receiver's channel, where
 * reports come from the reader thread.
 */
#include "quilmet/device/inventory/event_listener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quilmet/hidpp/events.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::device {
namespace {

using hidpp::HidppMessage;
using Source = HidEventSource;
namespace sim = quilmet::platform::sim::hidpp;

// These are positions in a device's feature table, not feature ids. They differ from device to
// device, which is why the listener has to be told them before it can classify device events.
constexpr std::uint8_t kWds = 0x05;
constexpr std::uint8_t kBattery = 0x06;
constexpr std::uint8_t kAdc = 0x07;
const hid::EventFeatureIndices kIndices{kWds, kBattery, kAdc};

// For a device event, b1 is the feature index and b2 holds the function in its high half and the
// software id in its low half: 0x10 is function 1, 0x01 is software id 1. For a receiver
// notification b1 is the notification's own id, such as 0x41.
HidppMessage report(std::uint8_t dev, std::uint8_t b1, std::uint8_t b2, std::vector<std::uint8_t> params = {}) {
    return HidppMessage::make_short(dev, b1, b2, params);
}

TEST(ChannelEventListener, ReportsByFamilyMuteAndRecordedIndices) {
    struct Case {
        const char* what;
        ListenerFamily family;
        HidppMessage message;
        bool matched = false;
        bool muted = false;
        // When false, the listener knows no indices at all, and even a well-formed device event is
        // dropped.
        bool recorded = true;  // kIndices recorded for devices 1 and 0xFF
        std::optional<Source> sent;
    };
    const auto U = ListenerFamily::Unifying;
    const auto B = ListenerFamily::Bolt;
    const auto O = ListenerFamily::Other;
    const auto connected = report(1, 0x41, 0x04, {0x00, 0x61, 0x40});  // link up, wpid 0x4061
    const auto wds = report(0xFF, kWds, 0x00, {0x01, 0x00, 0x00});
    // Muting silences connection reports but not device events, which the muted device rows of
    // both receiver families show. An event needs function 0 and software id 0. A battery event
    // also needs exactly one level bit and a status up to 7: level 0x04 passes, 0x03 and 0x00 do
    // not, and status 8 is refused.
    const Case cases[] = {
        {"unifying connection", U, connected, false, false, true, Source::ReceiverConnection},
        {"unifying connection while a probe mutes it", U, connected, false, true, true, std::nullopt},
        {"a reply to our own request", U, connected, true, false, true, std::nullopt},
        {"unifying device event, muted or not", U, report(1, kWds, 0x00), false, true, true,
         Source::WirelessDeviceStatus},
        {"bolt connection", B, connected, false, false, true, Source::ReceiverConnection},
        {"bolt connection muted", B, connected, false, true, true, std::nullopt},
        {"bolt discovery status goes to the device test", B, report(0xFF, 0x53, 0x00, {0x00}), false, false, true,
         std::nullopt},
        {"bolt device event", B, report(1, kAdc, 0x00), false, true, true, Source::AdcMeasurement},
        {"0x41 from a node that is no receiver", O, report(0xFF, 0x41, 0x00), false, false, true, std::nullopt},
        {"direct wireless status", O, wds, false, false, true, Source::WirelessDeviceStatus},
        {"non-zero software id", O, report(0xFF, kWds, 0x01), false, false, true, std::nullopt},
        {"wireless status function 1", O, report(0xFF, kWds, 0x10), false, false, true, std::nullopt},
        {"nothing recorded yet", O, wds, false, false, false, std::nullopt},
        {"another device index", O, report(2, kWds, 0x00), false, false, true, std::nullopt},
        {"battery good, charging", O, report(0xFF, kBattery, 0x00, {50, 0x04, 1}), false, false, true,
         Source::UnifiedBattery},
        {"battery status 7", O, report(0xFF, kBattery, 0x00, {50, 0x08, 7}), false, false, true,
         Source::UnifiedBattery},
        {"battery level with two bits", O, report(0xFF, kBattery, 0x00, {50, 0x03, 0}), false, false, true,
         std::nullopt},
        {"battery level 0", O, report(0xFF, kBattery, 0x00, {50, 0x00, 0}), false, false, true, std::nullopt},
        {"battery status 8", O, report(0xFF, kBattery, 0x00, {50, 0x04, 8}), false, false, true, std::nullopt},
        {"battery function 1", O, report(0xFF, kBattery, 0x10, {50, 0x04, 0}), false, false, true, std::nullopt},
        {"adc measurement", O, report(0xFF, kAdc, 0x00, {0x0E, 0x10, 0x01}), false, false, true,
         Source::AdcMeasurement},
        {"adc function 2", O, report(0xFF, kAdc, 0x20), false, false, true, std::nullopt},
        {"an index no feature was recorded at", O, report(0xFF, 0x08, 0x00), false, false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new queue and listener for each case, so a code or an index left from one row cannot
        // affect the next.
        auto [tx, rx] = runtime::channel<Source>(4);
        auto listener = std::make_shared<ChannelEventListener>(std::move(tx), c.family);
        if (c.recorded) {
            listener->record_device_events(1, kIndices);
            listener->record_device_events(0xFF, kIndices);
        }
        // Declared outside the condition so that the guard, once made, lives until the end of the
        // case and still mutes during on_report().
        std::optional<ChannelEventListener::MuteGuard> mute;
        if (c.muted) mute.emplace(listener);
        listener->on_report(c.message, c.matched);
        // No waiting is needed: on_report() queues the code before it returns, so an empty queue
        // here means the report was dropped.
        auto got = rx.try_recv();
        if (c.sent) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.sent);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

TEST(ChannelEventListener, RecordingOverwritesPerDeviceAndKeepsFirstSeenOrder) {
    auto [tx, rx] = runtime::channel<Source>(1);
    ChannelEventListener listener(std::move(tx), ListenerFamily::Bolt);
    listener.record_device_events(1, {kWds, std::nullopt, std::nullopt});
    listener.record_device_events(2, {kWds, kBattery, std::nullopt});
    listener.record_device_events(2, {std::nullopt, std::nullopt, kAdc});  // all three replaced
    // Recording no indices still creates an entry, so the device shows up in the list with three
    // empty values.
    listener.record_device_events(3, {});
    const ChannelEventListener::DeviceEvents expected{
        {1, {kWds, std::nullopt, std::nullopt}}, {2, {std::nullopt, std::nullopt, kAdc}}, {3, {}}};
    EXPECT_EQ(listener.device_events(), expected);
}

TEST(ChannelEventListener, MuteGuardsCountAndAFullOrClosedQueueDropsSilently) {
    quilmet::testing::LogCapture logs;
    auto [tx, rx] = runtime::channel<Source>(1);
    auto listener = std::make_shared<ChannelEventListener>(std::move(tx), ListenerFamily::Unifying);
    const auto connected = report(1, 0x41, 0x04, {0x00, 0x61, 0x40});
    {
        ChannelEventListener::MuteGuard outer(listener);
        auto inner = std::make_optional<ChannelEventListener::MuteGuard>(listener);
        EXPECT_EQ(listener->suppressed(), 2U);
        // Moving hands over the mute without counting it again. Destroying the moved-from guard
        // must not lower the count, or the mute would end while its new owner is still alive.
        auto moved = std::move(*inner);
        inner.reset();
        EXPECT_EQ(listener->suppressed(), 2U);  // the moved-from guard gives nothing back
    }
    EXPECT_EQ(listener->suppressed(), 0U);

    // Takes the queue's single place, so the next report meets a full queue.
    listener->on_report(connected, false);
    listener->on_report(connected, false);  // the queue holds one: dropped
    EXPECT_TRUE(rx.try_recv());
    EXPECT_FALSE(rx.try_recv());
    { auto gone = std::move(rx); }
    listener->on_report(connected, false);  // closed: dropped
    // The capture has been open since the start of the test, so this covers both the full and the
    // closed queue: neither drop leaves a log record.
    EXPECT_TRUE(logs.records().empty());
}

// The probe walk records indices while the channel's reader thread classifies reports: the table
// grows under the reader, which must see it whole.
TEST(ChannelEventListener, RecordingWhileTheReaderClassifies) {
    // Larger than the 5 x 200 = 1000 codes the reader can produce, so the queue never fills and
    // each classified report is counted.
    auto [tx, rx] = runtime::channel<Source>(1024);
    ChannelEventListener listener(std::move(tx), ListenerFamily::Other);
    constexpr int kDevices = 200;
    std::thread walk([&] {
        for (int dev = 1; dev <= kDevices; ++dev)
            listener.record_device_events(static_cast<std::uint8_t>(dev), kIndices);
    });
    std::thread reader([&] {
        for (int round = 0; round < 5; ++round) {
            for (int dev = 1; dev <= kDevices; ++dev)
                listener.on_report(report(static_cast<std::uint8_t>(dev), kWds, 0x00), false);
        }
    });
    walk.join();
    reader.join();
    // Every device has to be in the table, whatever the interleaving; an entry lost while the
    // table grew would show here.
    EXPECT_EQ(listener.device_events().size(), static_cast<std::size_t>(kDevices));
    std::size_t sent = 0;
    while (rx.try_recv()) ++sent;
    // How many reports meet a recorded device depends on the scheduling, from none to all 1000, so
    // just the upper limit can be checked.
    EXPECT_LE(sent, 5u * kDevices);  // only reports of devices already recorded
}

TEST(ListenerFamily, FromTheKnownReceiverTable) {
    // Vendor and product are matched together: the Bolt product id under another vendor, in the
    // last row, is no known receiver. A directly attached device gives Other as well.
    EXPECT_EQ(listener_family(0x046D, 0xC548), ListenerFamily::Bolt);
    EXPECT_EQ(listener_family(0x046D, 0xC52B), ListenerFamily::Unifying);
    EXPECT_EQ(listener_family(0x046D, 0xC539), ListenerFamily::Unifying);
    EXPECT_EQ(listener_family(0x046D, 0xB034), ListenerFamily::Other);
    EXPECT_EQ(listener_family(0x1234, 0xC548), ListenerFamily::Other);
}

// A simulated Bolt receiver with a mouse in slot 1: the listener, registered on the channel,
// sees what the reader thread hands it.
TEST(ChannelEventListener, OnASimulatedReceiversChannel) {
    sim::DeviceSpec mouse;
    mouse.features = {{sim::feature::kFeatureSet, 0, 0},
                      {sim::feature::kWirelessDeviceStatus, 0, 0},
                      {sim::feature::kUnifiedBattery, 0, 0}};
    sim::ReceiverSpec bolt;
    bolt.uid.assign(16, 'B');
    sim::SlotSpec slot;
    slot.kind = 2;
    slot.wpid = 0x4082;
    slot.device = mouse;
    bolt.slots[0] = slot;
    // The clock is a global that the node must not delete. The aliasing constructor with an empty
    // owner gives a shared_ptr that points to it without owning it.
    auto node = std::make_shared<sim::SimNode>(bolt, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(),
                                                                                           &runtime::real_clock()));
    auto opened = hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(node));
    ASSERT_TRUE(opened);
    auto channel = std::move(opened).value();

    auto [tx, rx] = runtime::channel<Source>(8);
    // The family comes from the ids the opened channel reports, as the listener needs it to read
    // 0x41 as a receiver connection.
    auto listener = std::make_shared<ChannelEventListener>(std::move(tx),
                                                           listener_family(channel->vendor_id(), channel->product_id()));
    auto registration = hidpp::register_listener(*channel, listener);
    // Reports arrive on the reader thread in real time, so the test waits for them. The 10 s limit
    // just keeps a lost report from hanging it.
    const auto next = [&rx = rx] { return rx.recv_for(runtime::real_clock(), std::chrono::seconds(10)); };

    ASSERT_TRUE(node->connection(1));
    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Source::ReceiverConnection);

    // Muted, the connection passes unseen; the battery event is not recorded yet either. The
    // reader keeps the order, so the wireless status event is the next code.
    std::uint8_t wds_index = 0;
    // The index is taken from the simulated device rather than written down, so a change in the
    // feature list above does not break the test.
    node->with_device(1, [&](sim::DeviceModel& m) { wds_index = *m.feature_index(sim::feature::kWirelessDeviceStatus); });
    {
        ChannelEventListener::MuteGuard mute(listener);
        ASSERT_TRUE(node->connection(1));
        ASSERT_TRUE(node->battery_event(1, 40, 0x04, 0));
        // Has to come before the wireless status event is sent, or that event could be dropped as
        // unknown. The battery index stays empty, so the battery event is dropped whether the
        // reader handles it before or after this call.
        listener->record_device_events(1, {wds_index, std::nullopt, std::nullopt});
        ASSERT_TRUE(node->wireless_status(1, 1, 1, 0));
        auto second = next();
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, Source::WirelessDeviceStatus);
    }
    // Nothing else may follow: a leaked connection or battery code would have come before the
    // wireless status or would still be queued here.
    EXPECT_FALSE(rx.try_recv());
    // The registration is given up while the channel it belongs to still exists; the channel goes
    // after it.
    registration.release();
    channel.reset();
}

}  // namespace
}  // namespace quilmet::device
