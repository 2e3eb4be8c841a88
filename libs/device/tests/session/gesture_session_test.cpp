// Gesture capture sessions against a simulated mouse on its channel, all on the manual clock:
// arming, the inputs that come out, re-diverting after a reconnection, liveness, the exits and
// the restore that ends each of them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture_session_fixture.hpp"
#include "quilmet/device/session/gesture.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::device {
namespace {

using core::binding::ButtonKind;
using namespace std::chrono_literals;
using testing::kDirect;
namespace sim = testing::sim;

// Drives run_gesture_capture_session() from arming to its result, with the simulated node as
// witness of what was written. Each session test calls start(), then, unless arming is meant to
// fail, waits for the active line in the log before it acts. Inputs are read from the session's
// queue, diversions straight from the device model. The clock moves by hand, so tests let the
// session settle before they advance it. The result has two layers: an error or a success, and
// inside the success a restore still owed, which is empty once everything was put back.
const core::hid::DeviceRoute kRoute = core::hid::DeviceRoute::Direct{0x046D, 0xB034};

// With wireless_status the device can report that it is back, which the tests that call
// power_cycle() rely on. The two silence tests leave the feature out.
sim::DeviceSpec mouse(bool wireless_status = true) {
    sim::DeviceSpec m;
    m.features = {{sim::feature::kReprogControls5, 0, 6}, {sim::feature::kThumbwheel, 0, 0}};
    if (wireless_status) m.features.push_back({sim::feature::kWirelessDeviceStatus, 0, 0});
    m.controls = {{0x00C3, 0, 0x20, 0, 0, 0, 0x01}, {0x0052, 0, 0x20, 0, 0, 0, 0}, {0x0053, 0, 0x20, 0, 0, 0, 0},
                  {0x0056, 0, 0x20, 0, 0, 0, 0}, {0x0057, 0, 0x20, 0, 0, 0, 0}};
    return m;
}

// Arms three things: the gesture button, one plain button and the wheel. The session keeps the two
// buttons as records and the wheel as a separate flag, so a restore owed for this plan holds two
// records with thumbwheel set.
CaptureControlsPlan plan() {
    CaptureControlsPlan p;
    p.gesture_cids = {0x00C3};
    p.diverted_controls = {{0x0052, ButtonKind::MiddleClick}};
    p.divert_thumbwheel = true;
    return p;
}

class GestureSession : public testing::CaptureSessionTest {
protected:
    // The route has to be in the table before the session is spawned, since a session without a
    // channel for its route could not arm. The spawned session has not yet reached its writes when
    // this returns, so a test may still add a fault for the arming phase afterwards.
    void start(sim::DeviceSpec spec, CaptureControlsPlan p = plan()) {
        open_direct(std::move(spec));
        table->upsert_channel_routes("node", {kRoute}, channel);
        session = quilmet::testing::spawn(ctx, run_gesture_capture_session(kRoute, std::move(p), make_inputs(),
                                                                           make_resources()));
    }
    bool active_logged() { return logs.contains("control capture active"); }
    bool wheel_diverted() {
        bool on = false;
        node->with_device(kDirect, [&](sim::DeviceModel& m) { on = m.spec().thumbwheel.diverted; });
        return on;
    }
    // Counts the session's own probes among all requests: feature index 0 is the root feature, the
    // high half of byte 3 is the function (1 is the ping), and byte 6 is the third parameter,
    // which carries the ping data. Checking that byte keeps other pings out of the count.
    std::size_t pings() {
        std::size_t n = 0;
        for (const auto& r : node->requests())
            if (r.bytes[2] == 0 && (r.bytes[3] >> 4) == 1 && r.bytes[6] == kCapturePingByte) ++n;
        return n;
    }
};

TEST_F(GestureSession, CapturesReconnectsAndRestoresOnStop) {
    start(mouse());
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    const auto active_line = logs.find("control capture active", kGestureSessionTarget).at(0);
    EXPECT_EQ(*active_line.field("wake_rearm"), "true");
    EXPECT_EQ(*active_line.field("thumbwheel"), "true");
    EXPECT_EQ(active->read()->value().channel, channel);
    // The wheel's direction arrives without any action by the user, so it has to be taken off the
    // queue before the checks on presses below can match.
    const auto direction = take_inputs(1);
    EXPECT_EQ(direction, std::vector{CaptureInput::thumb_wheel_direction(true)});
    EXPECT_EQ(direction.at(0).bits(), 0x0103u);

    node->press_control(kDirect, 0x0052);
    EXPECT_EQ(take_inputs(1), std::vector{CaptureInput::press(ButtonKind::MiddleClick)});
    node->release_control(kDirect, 0x0052);
    EXPECT_EQ(take_inputs(1), std::vector{CaptureInput::release(ButtonKind::MiddleClick)});
    // This button is not released before the power cycle. The first input read after it is the
    // press of 0x0052, so the reset of the held state puts no late gesture release in the queue.
    node->press_control(kDirect, 0x00C3);
    EXPECT_EQ(take_inputs(1), std::vector{CaptureInput::press(ButtonKind::GestureButton)});
    node->thumbwheel_rotation(kDirect, -4);
    EXPECT_EQ(take_inputs(1), std::vector{CaptureInput::thumb_wheel(-4, 18, 120)});

    // Power cycled: the device forgot every diversion; the loop resets the held state and re-diverts.
    ASSERT_TRUE(node->power_cycle(kDirect));
    ASSERT_TRUE(run_until([&] { return logs.contains("device reconnected — re-arming capture"); }));
    EXPECT_FALSE(diverted(0x0052));
    // The session must already be waiting out its pause when the clock moves. A wait that starts
    // after the advance would count from the new time and not end.
    settle();
    clock.advance(kReconnectionPause);
    ASSERT_TRUE(run_until([&] { return diverted(0x00C3) && diverted(0x0052) && wheel_diverted(); }));
    settle();
    node->press_control(kDirect, 0x0052);
    EXPECT_EQ(take_inputs(1), std::vector{CaptureInput::press(ButtonKind::MiddleClick)});
    node->release_control(kDirect, 0x0052);
    EXPECT_EQ(take_inputs(1), std::vector{CaptureInput::release(ButtonKind::MiddleClick)});

    EXPECT_TRUE(std::move(*stop).send(std::monostate{}));
    stop.reset();
    auto result = finish();
    // The outer result says that the session ended without an error, the inner one whether a
    // restore is still owed.
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());  // everything went back
    EXPECT_FALSE(diverted(0x00C3) || diverted(0x0052) || wheel_diverted());
    EXPECT_FALSE(active->read()->has_value());
    EXPECT_TRUE(logs.contains("capture stopped"));
    // The session's queue closes with the session.
    while (inputs->try_recv()) {
    }
    // The drain above stops on an empty queue as well as on a closed one, so the error itself is
    // compared: Closed proves that the session let go of its sender.
    EXPECT_TRUE(inputs->try_recv().error() == runtime::TryRecvError::Closed);
}

TEST_F(GestureSession, ReDivertAfterAReconnection) {
    auto p = plan();
    p.diverted_controls = {{0x0052, ButtonKind::Back}, {0x0053, ButtonKind::Forward}};
    start(mouse(), p);
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    settle();
    const auto reprog = index_of(sim::feature::kReprogControls5);
    // Counts function 3 writes that turn diversion on. Of the flag byte, bit 0 is the divert value
    // and bit 1 marks it as to be changed: 0x23 & 0x03 is 0x03 and counts, while a restoring 0x22
    // & 0x03 is 0x02 and does not.
    const auto divert_writes = [&] {
        std::size_t n = 0;
        for (const auto& r : node->requests())
            if (r.bytes[2] == reprog && (r.bytes[3] >> 4) == 3 && (r.bytes[6] & 0x03) == 0x03) ++n;
        return n;
    };
    // Drops the writes made while arming, so that divert_writes() sees those of the reconnection
    // alone.
    node->clear_requests();
    // The second record's write fails: the first and third are still written, one warning.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, reprog, 3, std::array<std::uint8_t, 3>{0x00, 0x52, 0x23}),
                     .times = 1, .error_code = 4});
    ASSERT_TRUE(node->power_cycle(kDirect));
    ASSERT_TRUE(run_until([&] { return logs.contains("device reconnected — re-arming capture"); }));
    settle();
    clock.advance(kReconnectionPause);
    ASSERT_TRUE(run_until([&] { return wheel_diverted(); }));
    settle();
    // One write each for 0x00C3, 0x0052 and 0x0053. The refused one is among them, so a count of
    // three also shows that it was not tried again.
    EXPECT_EQ(divert_writes(), 3u);
    EXPECT_EQ(logs.count("re-divert after wake failed"), 1u);
    EXPECT_EQ(*logs.find("re-divert after wake failed").at(0).field("cid"), "0x0052");
    EXPECT_TRUE(diverted(0x00C3) && diverted(0x0053));

    // Suspended during the pause: no writes at all.
    node->clear_requests();
    ASSERT_TRUE(node->power_cycle(kDirect));
    // The log still holds the line from the first reconnection, so the second one is recognised by
    // its count.
    ASSERT_TRUE(run_until([&] { return logs.count("device reconnected — re-arming capture") == 2; }));
    settle();
    // The gate closes after the pause has begun and before it ends, so the session has to look at
    // it again when it wakes, not just when the reconnection is reported.
    set_device_io_suspended(gate.first, true);
    clock.advance(kReconnectionPause);
    settle();
    EXPECT_EQ(divert_writes(), 0u);
    EXPECT_FALSE(wheel_diverted());

    // Another session took the cell meanwhile: it is left alone at the end.
    active->write()->emplace(CaptureTarget{core::hid::DeviceRoute::Bolt{"U", 1}, nullptr});
    stop.reset();
    settle();
    EXPECT_FALSE(session.ready());  // the stop waits for I/O to resume
    set_device_io_suspended(gate.first, false);
    auto result = finish();
    ASSERT_TRUE(result);
    EXPECT_TRUE(active->read()->has_value());
}

TEST_F(GestureSession, SilenceProbesAndTwoStrikesEndTheLoop) {
    start(mouse(false));
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    // The wheel's direction report comes first: the timing below starts once it is in.
    ASSERT_EQ(take_inputs(1), std::vector{CaptureInput::thumb_wheel_direction(true)});
    settle();
    // The fault has no limit on its uses, so both probes stay unanswered. It matches the root ping
    // alone, which leaves the restoring writes at the end working.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 0, 1), .drop = true});
    const auto started = clock.now();

    clock.advance(19s);
    node->press_control(kDirect, 0x0052);  // a report 19 s in: no probe, the window starts again
    take_inputs(1);
    settle();
    // By now 38 s have passed since the start, well over the 20 s window, but just 19 s since the
    // press. A window that ignored reports would already have probed.
    clock.advance(19s);
    settle();
    EXPECT_EQ(pings(), 0u);

    // One second at a time, so that each probe and its time-out land on whole seconds.
    std::vector<runtime::Instant> ping_times;
    // The step limit keeps a session that does not end from looping forever. node->requests()
    // returns the whole history on each pass, so a probe is recorded by its send time and skipped
    // when that time is already in the list.
    for (int step = 0; step < 60 && !session.ready(); ++step) {
        clock.advance(1s);
        settle();
        for (const auto& r : node->requests())
            if (r.bytes[2] == 0 && (r.bytes[3] >> 4) == 1 && r.bytes[6] == kCapturePingByte &&
                std::find(ping_times.begin(), ping_times.end(), r.at) == ping_times.end())
                ping_times.push_back(r.at);
    }
    ASSERT_EQ(ping_times.size(), 2u);
    // The press came at 19 s and the window is 20 s, so the first probe is due at 39 s, which is
    // the first step of the loop after the 38 s already spent.
    EXPECT_EQ(ping_times[0] - started, 19s + kCaptureLivenessWindow);
    // The second probe comes 20 s after the first one timed out.
    EXPECT_EQ(ping_times[1] - ping_times[0], hidpp::kRequestTimeout + kCaptureLivenessWindow);
    auto result = finish();
    EXPECT_EQ(logs.count("capture channel stopped delivering — restarting session on a fresh channel"), 1u);
    ASSERT_TRUE(result);
    // The channel is still the one in the table and still takes writes, so the session can give
    // the controls back itself and owes nothing.
    EXPECT_FALSE(result->has_value());
    EXPECT_FALSE(diverted(0x0052));
}

TEST_F(GestureSession, AnErrorAnswerToTheProbeCountsAsAlive) {
    start(mouse(false));
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    // The wheel's direction report comes first: the timing below starts once it is in.
    ASSERT_EQ(take_inputs(1), std::vector{CaptureInput::thumb_wheel_direction(true)});
    settle();
    // The fault stays in place for every probe, and the device answers each one, if with an error.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 0, 1), .error_code = 4});
    // Three silent windows, each probed and each answered with an error code.
    for (int window = 0; window < 3; ++window) {
        clock.advance(kCaptureLivenessWindow);
        ASSERT_TRUE(run_until([&] { return pings() == static_cast<std::size_t>(window + 1); }));
        settle();
    }
    EXPECT_FALSE(session.ready());
    EXPECT_FALSE(logs.contains("capture channel stopped delivering — restarting session on a fresh channel"));
    stop.reset();
    ASSERT_TRUE(finish());
}

// Any answer from the device shows that the channel delivers, even an error or one that cannot be
// parsed. No response and a time-out are strikes, which need a second one to end the session. A
// malformed report length or an unsupported message type is sorted as Dead, apart from the
// strikes.
TEST(CaptureProbe, SortsThePingOutcome) {
    using hidpp::FeatureError;
    using hidpp::HidppError;
    using Ping = Result<std::uint8_t, FeatureError>;
    const auto failed = [](FeatureError e) { return Ping(err(std::move(e))); };
    EXPECT_EQ(classify_probe(Ping(2)), CaptureProbe::Alive);
    EXPECT_EQ(classify_probe(failed(FeatureError::Feature{hidpp::FeatureErrorCode::HwError})), CaptureProbe::Alive);
    EXPECT_EQ(classify_probe(failed(FeatureError::UnsupportedResponse{})), CaptureProbe::Alive);
    EXPECT_EQ(classify_probe(failed(HidppError(HidppError::NoResponse{}))), CaptureProbe::Strike);
    EXPECT_EQ(classify_probe(failed(HidppError(HidppError::Timeout{}))), CaptureProbe::Strike);
    EXPECT_EQ(classify_probe(failed(HidppError(HidppError::InvalidRawReportLength{65}))), CaptureProbe::Dead);
    EXPECT_EQ(classify_probe(failed(HidppError(HidppError::MessageTypeNotSupported{}))), CaptureProbe::Dead);
}

TEST_F(GestureSession, AReplacedChannelEndsTheLoopAndRestoresOnTheNewOne) {
    start(mouse());
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    settle();
    // The same device, reopened by the inventory on a fresh channel.
    auto node2 = std::make_shared<sim::SimNode>(
        mouse(), std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
    // Marks the control as diverted on the new node beforehand. Without this the node would start
    // undiverted and the check for the restore would pass with nothing written.
    node2->with_device(kDirect, [](sim::DeviceModel& m) { m.spec().reprog.reporting[0x0052].divert = true; });
    auto channel2 = hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(node2, {}, 0x046D, 0xB034),
                                                  nullptr, &clock);
    ASSERT_TRUE(channel2);
    // The same node key and route now lead to the new channel. This is what the session notices,
    // and where its restore then looks for a channel.
    table->upsert_channel_routes("node", {kRoute}, *channel2);
    auto result = finish();
    EXPECT_TRUE(logs.contains("inventory replaced or removed capture channel — restarting session"));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    bool restored = false;
    node2->with_device(kDirect, [&](sim::DeviceModel& m) { restored = !m.spec().reprog.reporting_of(0x0052).divert; });
    EXPECT_TRUE(restored);
    EXPECT_TRUE(diverted(0x0052));  // the old channel is not written
    table.reset();
}

TEST_F(GestureSession, ARemovedDeviceLeavesTheRestorePending) {
    start(mouse());
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    settle();
    // With no channel left for the route there is nowhere to write the restore, so the session
    // hands it to its caller.
    table->remove_channel_routes("node");
    auto result = finish();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->records->size(), 2u);
    EXPECT_TRUE((*result)->thumbwheel);
}

TEST_F(GestureSession, ADroppedStopSenderStopsLikeAStop) {
    start(mouse());
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    settle();
    // No value is sent: the receiver just sees its sender go. This session still restores
    // everything, unlike a host-switch session, which takes the same event as a lost stop signal
    // and leaves the restore pending.
    stop.reset();
    auto result = finish();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
}

TEST_F(GestureSession, FailuresBeforeTheLoop) {
    // Suspended at start: nothing is sent.
    set_device_io_suspended(gate.first, true);
    start(mouse());
    auto suspended = finish();
    ASSERT_FALSE(suspended);
    EXPECT_EQ(fmt::format("{}", suspended.error().error), "HID transport error");
    EXPECT_TRUE(node->requests().empty());
    // Called by hand to close the first device before the second half opens its own. The framework
    // calls it again after the test, so it has to bear being run twice.
    TearDown();
    set_device_io_suspended(gate.first, false);

    // The fourth write fails: the four recorded controls are restored, the arming error reported.
    auto p = plan();
    p.diverted_controls = {{0x0052, ButtonKind::Back}, {0x0053, ButtonKind::Forward}, {0x0056, ButtonKind::MiddleClick}};
    // Opened once just to learn the feature index that the fault key needs. start() then opens the
    // device anew, and the fault goes on that second node.
    open_direct(mouse());
    const auto reprog = index_of(sim::feature::kReprogControls5);
    channel.reset();
    start(mouse(), p);
    node->add_fault({.key = sim::RequestKey::feature(kDirect, reprog, 3, std::array<std::uint8_t, 3>{0x00, 0x56, 0x23}),
                     .times = 1, .error_code = 4});
    auto failed = finish();
    ASSERT_FALSE(failed);
    EXPECT_EQ(fmt::format("{}", failed.error().error), "HID++ protocol error: Feature(HwError)");
    EXPECT_FALSE(failed.error().pending.has_value());
    for (std::uint16_t cid : {0x00C3, 0x0052, 0x0053, 0x0056}) EXPECT_FALSE(diverted(cid)) << cid;
    std::size_t restores = 0;
    for (const auto& r : node->requests())
        if (r.bytes[2] == reprog && (r.bytes[3] >> 4) == 3 && r.bytes[6] == 0x22) ++restores;
    // Four restores for three successful diversions: a control is recorded before its write is
    // attempted, so the refused 0x0056 is given back too.
    EXPECT_EQ(restores, 4u);
    EXPECT_FALSE(logs.contains("control capture active"));
}

TEST_F(GestureSession, AnIdleSessionRunsUntilStopped) {
    // The mouse has no control 0x0099, so arming finds nothing to divert.
    CaptureControlsPlan nothing;
    nothing.diverted_controls = {{0x0099, ButtonKind::Back}};
    start(mouse(), nothing);
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    EXPECT_TRUE(logs.contains("no capturable controls — idle session", kGestureArmTarget));
    settle();
    // Having nothing to capture is not a reason to end: the session stays until its stop arrives.
    EXPECT_FALSE(session.ready());
    EXPECT_TRUE(std::move(*stop).send(std::monostate{}));
    stop.reset();
    auto result = finish();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
}

}  // namespace
}  // namespace quilmet::device
