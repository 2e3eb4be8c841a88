// Pairing sessions against simulated receivers of both families: the register writes in order,
// the events, and how each kind of end leaves the receiver.

#include <gtest/gtest.h>

#include "quilmet/device/pairing/session.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "sim_receiver.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using test::sim::PairingDevice;
using test::sim::PairingEnd;
using Ev = PairingEvent;
using Strings = std::vector<std::string>;

// The bytes are all different, so a swapped or shifted address would show. The same six appear as
// A1 to A6 in the expected pair writes and as 161 to 166 in the decimal payload of the trace test.
constexpr DeviceAddress kAddress{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
// The request texts here are compared byte for byte with the node's log as `written` formats it:
// upper-case hex with single spaces. A short request is 7 bytes and starts with 10, a long one is
// 20 bytes and starts with 11, so the trailing zeros belong to the comparison.
const std::string kNotificationsOn = "10 FF 80 00 00 09 00";
const std::string kNotificationsOff = "10 FF 80 00 00 00 00";
const std::string kUnifyingOpen = "10 FF 80 B2 01 00 1E";
const std::string kUnifyingCancel = "10 FF 80 B2 02 00 00";
const std::string kBoltOpen = "10 FF 80 C0 1E 01 00";
const std::string kBoltCancelDiscovery = "10 FF 80 C0 1E 02 00";
const std::string kBoltCancelPairing = "11 FF 82 C1 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Sets the family explicitly, which also decides the product id that SimReceiver attaches with and
// the family the session is told about.
test::sim::ReceiverSpec unifying(test::sim::PairingScript script) {
    test::sim::ReceiverSpec r;
    r.family = test::sim::ReceiverFamily::Unifying;
    r.uid = {0x12, 0x34, 0xAB, 0xCD};
    r.pairing = std::move(script);
    return r;
}

// Leaves `family` at the default of the spec. The tests that use it expect Bolt writes, so they
// depend on that default.
test::sim::ReceiverSpec bolt(test::sim::PairingScript script) {
    test::sim::ReceiverSpec r;
    r.uid.assign(16, 'B');
    r.pairing = std::move(script);
    return r;
}

// Every device made here has the same name and `kAddress`, so tests can build the matching
// DiscoveredDevice by hand. Only kind, auth and passkey vary.
PairingDevice bolt_device(std::uint8_t kind, std::uint8_t auth, std::optional<test::sim::Bytes> passkey) {
    PairingDevice d;
    d.discovery_id = 0x0107;
    d.kind_byte = kind;
    d.product_id = 0xB034;
    std::copy(kAddress.begin(), kAddress.end(), d.address.begin());
    d.auth = auth;
    d.name = {'M', 'X', ' ', 'K', 'e', 'y', 's'};
    d.name_first = true;
    // No value and an empty value are different cases: nullopt serves the cases that expect no
    // passkey trouble, while empty bytes make the session fail with a malformed notification.
    d.passkey = std::move(passkey);
    return d;
}

// `error_code` goes with PairingEnd::Error, while `discovery_error` fails a Bolt session before
// any device is paired. `slot` counts from 1 where a test expects a Paired event; the default 0 is
// for scripts that never pair.
test::sim::PairingScript script(std::vector<PairingDevice> devices, PairingEnd end, std::uint8_t error_code = 0,
                               std::optional<std::uint8_t> discovery_error = std::nullopt, std::uint8_t slot = 0) {
    test::sim::PairingScript s;
    s.devices = std::move(devices);
    s.end = end;
    s.error_code = error_code;
    s.discovery_error = discovery_error;
    s.slot = slot;
    return s;
}

// Copies the characters unchecked, so a text such as "12a" reaches the session as the receiver's
// passkey bytes.
test::sim::Bytes digits(std::string_view text) { return test::sim::Bytes(text.begin(), text.end()); }

// Each test starts a session as a task on `ctx` and drives it from the test thread: events are
// collected into `seen`, commands go in through a channel, and time moves only when the test
// advances `clock`. The writes are read back from the simulated node, so a test can check what the
// caller saw as well as what the receiver was told.
class PairingSession : public ::testing::Test {
protected:
    // May be called repeatedly in one test. It replaces the receiver, both channels and the
    // session, so `writes()` starts empty again, but it keeps `clock`, `ctx` and `seen`; looped
    // cases therefore clear `seen` themselves.
    void start(test::sim::ReceiverSpec spec) {
        // Receiver and session share one clock, so a single advance moves the receiver's delayed
        // notifications and the session's deadline together.
        receiver = std::make_unique<test::SimReceiver>(std::move(spec), clock);
        auto [ctx_tx, ctx_rx] = runtime::unbounded_channel<PairingCommand>();
        auto [ev_tx, ev_rx] = runtime::unbounded_channel<PairingEvent>();
        commands.emplace(std::move(ctx_tx));
        events.emplace(std::move(ev_rx));
        session = quilmet::testing::spawn(ctx, run_pairing_session_on(receiver->located(), std::move(ctx_rx),
                                                                      std::move(ev_tx), clock));
    }
    // Drops the receiver first, then runs the handlers that are ready while `ctx` and the clock
    // still exist. The restart is needed because poll returns at once on an io_context that has
    // stopped.
    void TearDown() override {
        receiver.reset();
        ctx.restart();
        ctx.poll();
    }
    // Runs until `count` events came (or the session ended) and returns all seen so far.
    const std::vector<PairingEvent>& await_events(std::size_t count) {
        // The result of `run_until` is ignored: if its bound passes, the caller gets fewer events
        // than asked for, which is why most callers assert the size. With a count of 0 the
        // condition holds at once, so the call only drains what is queued.
        test::run_until(ctx, [&] {
            while (auto e = events->try_recv()) seen.push_back(std::move(*e));
            // Without the second condition, a session that ends early with fewer events would hold
            // the test until the bound, up to 4000 rounds of 5 ms, about 20 seconds.
            return seen.size() >= count || session.ready();
        });
        while (auto e = events->try_recv()) seen.push_back(std::move(*e));
        return seen;
    }
    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. The
    // last events are drained after the session is ready, so `seen` is complete when the caller
    // looks at it.
    Result<void, PairingSessionError> finish() {
        EXPECT_TRUE(test::run_until(ctx, [&] { return session.ready(); }));
        await_events(0);
        return session.get();
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void send(PairingCommand command) { ASSERT_TRUE(commands->send(std::move(command))); }
    // Once the session waits for its deadline and nothing else.
    void advance(runtime::Duration by) {
        // The session has to be asleep before the clock moves. If it set its deadline after the
        // advance, it would count from the later time and the advance would not reach it.
        ASSERT_TRUE(test::run_until(ctx, [&] { return clock.sleeper_count() >= 1; }));
        clock.advance(by);
        // Moving the clock does not hand out the node's delayed reports by itself, so those now
        // due are delivered here.
        receiver->node->deliver_due();
    }
    Strings writes() const { return test::written(*receiver->node); }

    // Declared first and so destroyed last: the receiver's node holds a non-owning pointer to it,
    // and the session is given a reference.
    quilmet::testing::ManualClock clock;
    asio::io_context ctx;
    std::unique_ptr<test::SimReceiver> receiver;
    std::optional<runtime::UnboundedSender<PairingCommand>> commands;
    std::optional<runtime::Receiver<PairingEvent>> events;
    quilmet::testing::Spawned<Result<void, PairingSessionError>> session;
    // Grows over all `await_events` calls, so indexes and sizes in the tests count from the start
    // of the session, not from the last call.
    std::vector<PairingEvent> seen;
};

// No command is sent: with Unifying, the open lock is enough for the device to pair. A successful
// end writes no cancel, only the switch-off of the notifications.
TEST_F(PairingSession, AUnifyingDevicePairsItselfIntoItsSlot) {
    PairingDevice mouse;
    mouse.kind_byte = 2;
    mouse.product_id = 0x4082;
    start(unifying(script({mouse}, PairingEnd::Pair, 0, std::nullopt, 3)));
    EXPECT_TRUE(finish());
    EXPECT_EQ(seen, (std::vector<PairingEvent>{{Ev::Started{}}, {Ev::Paired{3}}}));
    EXPECT_EQ(writes(), (Strings{kNotificationsOn, kUnifyingOpen, kNotificationsOff}));
    bool paired = false;
    // Slot numbers start at 1 and `slots` is indexed from 0, so the reported slot 3 is `slots[2]`.
    receiver->node->with_receiver([&](auto& r) { paired = r.spec().slots[2].has_value(); });
    EXPECT_TRUE(paired);
}

// Every end but success gives the same closing pair, cancel and then notifications off, even where
// the receiver itself reported the end. The failure is also told twice, as the session's result
// and as its last event.
TEST_F(PairingSession, AUnifyingSessionEndsWithAnErrorAndClosesTheLock) {
    struct Case {
        std::string_view name;
        test::sim::PairingScript script;
        std::optional<PairingCommand> command;
        runtime::Duration advance;
        PairingSessionError error;
    };
    // The receiver's error code is passed on as a number, 0x0C as Device{12}. "lock closed" and
    // "deadline" both end in Timeout, but the first comes from the receiver after 30 s and the
    // second from a receiver that stays silent while 90 s pass.
    const Case cases[] = {
        {"receiver error", script({}, PairingEnd::Error, 0x0C), std::nullopt, {}, PairingSessionError::Device{12}},
        {"lock closed", script({}, PairingEnd::LockTimeout), std::nullopt, 30s, PairingSessionError::Timeout{}},
        {"pair command", script({}, PairingEnd::Silence), PairingCommand{PairingCommand::Pair{}}, {},
         PairingSessionError::UnsupportedCommand{}},
        {"cancel", script({}, PairingEnd::Silence), PairingCommand{PairingCommand::Cancel{}}, {}, PairingSessionError::Cancelled{}},
        {"deadline", script({}, PairingEnd::Silence), std::nullopt, 90s, PairingSessionError::Timeout{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        start(unifying(c.script));
        // Waiting for Started puts the command or the clock step after the opening writes, so the
        // expected list of four writes is the same for each case.
        ASSERT_EQ(await_events(1).size(), 1u);
        if (c.command) send(*c.command);
        // A zero duration means the case needs no clock step. Calling `advance` anyway would wait
        // for a sleeper that a session already ended may no longer have.
        if (c.advance != runtime::Duration{}) advance(c.advance);
        auto result = finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(seen.back(), (PairingEvent{Ev::PairingFailed{c.error}}));
        // Exactly Started and PairingFailed: the failure is not announced a second time when the
        // closing writes are done.
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_EQ(writes(), (Strings{kNotificationsOn, kUnifyingOpen, kUnifyingCancel, kNotificationsOff}));
    }
}

// The caller answers DeviceFound by sending the same device back in a Pair command. The device's
// address and auth byte then appear in the pair write, and the auth byte also goes with the form
// of the passkey: 0x00 gives the mouse form here, 0x01 the keyboard form.
TEST_F(PairingSession, ABoltDeviceIsFoundPairedWithItsPasskeyForm) {
    struct Case {
        std::uint8_t kind, auth;
        std::string pair_write;
        PasskeyEntry entry;
    };
    // The ten flags of the mouse form are the low ten bits of the passkey number, highest bit
    // first: 123456 mod 1024 is 576, or 1001000000 in binary, which gives 1, 0, 0, 1 and six
    // zeros.
    const Case cases[] = {
        {2, 0x00, "11 FF 82 C1 01 00 A1 A2 A3 A4 A5 A6 00 0A 00 00 00 00 00 00",
         {PasskeyEntry::MousePasskey{"123456", {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}}}},
        {1, 0x01, "11 FF 82 C1 01 00 A1 A2 A3 A4 A5 A6 01 14 00 00 00 00 00 00",
         {PasskeyEntry::KeyboardPasskey{"123456"}}},
    };
    for (const auto& c : cases) {
        // The cast makes the trace print a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int{c.kind});
        seen.clear();
        start(bolt(script({bolt_device(c.kind, c.auth, digits("123456"))}, PairingEnd::Pair, 0, std::nullopt, 2)));
        ASSERT_EQ(await_events(2).size(), 2u);
        const DiscoveredDevice found{"MX Keys", kAddress, hidpp::receiver_device_kind_from_nibble(c.kind), c.auth};
        EXPECT_EQ(seen[1], (PairingEvent{Ev::DeviceFound{found}}));
        send(PairingCommand{PairingCommand::Pair{found}});
        EXPECT_TRUE(finish());
        EXPECT_EQ(seen, (std::vector<PairingEvent>{{Ev::Started{}}, {Ev::DeviceFound{found}},
                                                   {Ev::PasskeyRequested{c.entry}}, {Ev::Paired{2}}}));
        // Success cancels neither the discovery nor the pairing, so the pair write is followed
        // directly by notifications off.
        EXPECT_EQ(writes(), (Strings{kNotificationsOn, kBoltOpen, c.pair_write, kNotificationsOff}));
    }
}

// The cancel write depends on how far the session got: before a Pair command it cancels the
// discovery, afterwards the pairing. `pair` in each case selects both the command sent and the
// cancel expected.
TEST_F(PairingSession, ABoltSessionEndsWithAnErrorAndCancelsItsPhase) {
    struct Case {
        std::string_view name;
        test::sim::PairingScript script;
        bool pair;
        std::optional<PairingCommand> command;
        runtime::Duration advance;
        PairingSessionError error;
    };
    const auto device = [](std::optional<test::sim::Bytes> passkey) { return bolt_device(2, 0, std::move(passkey)); };
    // Letters among the digits and a passkey without digits are the same error, naming the same
    // field.
    const PairingSessionError malformed = PairingSessionError::MalformedNotification{kPasskeyDigitsField};
    // 0x1A is reported as Device{26} in both phases. It comes through `discovery_error` in the
    // first case and through `error_code` with a device in the pairing case, so the two differ
    // only in the cancel that follows.
    const Case cases[] = {
        {"discovery error", script({}, PairingEnd::Silence, 0, 0x1A), false, std::nullopt, {}, PairingSessionError::Device{26}},
        {"cancel in discovery", script({}, PairingEnd::Silence), false, PairingCommand{PairingCommand::Cancel{}}, {},
         PairingSessionError::Cancelled{}},
        {"deadline", script({}, PairingEnd::Silence), false, std::nullopt, 90s, PairingSessionError::Timeout{}},
        {"pairing error", script({device(std::nullopt)}, PairingEnd::Error, 0x1A), true, std::nullopt, {},
         PairingSessionError::Device{26}},
        {"letters in the passkey", script({device(digits("12a"))}, PairingEnd::Silence), true, std::nullopt, {}, malformed},
        {"no passkey digits", script({device(test::sim::Bytes{})}, PairingEnd::Silence), true, std::nullopt, {}, malformed},
        {"cancel while pairing", script({device(std::nullopt)}, PairingEnd::Silence), true,
         PairingCommand{PairingCommand::Cancel{}}, {}, PairingSessionError::Cancelled{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        start(bolt(c.script));
        // Started plus one DeviceFound for each scripted device, so 1 or 2 events. Pair is sent
        // only after the device was announced.
        await_events(c.script.devices.size() + 1);
        if (c.pair) {
            send(PairingCommand{PairingCommand::Pair{DiscoveredDevice{"MX Keys", kAddress, hidpp::ReceiverDeviceKind::Mouse, 0}}});
        }
        if (c.command) {
            // The third write is the pair request, after notifications on and discovery open.
            // Waiting for it ensures that the cancel meets a session already in its pairing phase.
            if (c.pair) test::run_until(ctx, [&] { return writes().size() >= 3; });
            send(*c.command);
        }
        if (c.advance != runtime::Duration{}) advance(c.advance);
        auto result = finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(seen.back(), (PairingEvent{Ev::PairingFailed{c.error}}));
        const auto w = writes();
        // Guards the index below. Only the last two writes are compared because the pair cases
        // have one more write before them.
        ASSERT_GE(w.size(), 3u);
        EXPECT_EQ(w[w.size() - 2], c.pair ? kBoltCancelPairing : kBoltCancelDiscovery);
        EXPECT_EQ(w.back(), kNotificationsOff);
    }
}

TEST_F(PairingSession, AClosedReportFeedEndsTheSessionAndTheClosingWritesStillGo) {
    start(unifying(script({}, PairingEnd::Silence)));
    ASSERT_EQ(await_events(1).size(), 1u);
    // The test does not know which id the session's listener was given, so it removes ids 1 to 7.
    // Only the report feed ends; the transport stays up, and both closing writes still reach the
    // node.
    for (std::uint32_t id = 1; id < 8; ++id) receiver->channel->listeners()->remove(id);
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PairingSessionError(PairingSessionError::Hid{"receiver channel closed"}));
    EXPECT_EQ(writes(), (Strings{kNotificationsOn, kUnifyingOpen, kUnifyingCancel, kNotificationsOff}));
}

// A receiver that leaves the bus only stops sending: the session sees its transport gone at its
// next look, long before the deadline, and still tries both closing writes.
TEST_F(PairingSession, AReceiverThatLeavesTheBusEndsTheSessionAtTheNextLook) {
    struct Case {
        std::string_view name;
        test::sim::PairingScript script;
        bool pair;
        std::string cancel_write;
    };
    // The two cases stop the session in different phases, so each expects its own cancel write
    // after the same error.
    const Case cases[] = {
        {"in discovery", script({}, PairingEnd::Silence), false, kBoltCancelDiscovery},
        {"waiting for the passkey", script({bolt_device(2, 0, digits("123456"))}, PairingEnd::Silence), true,
         kBoltCancelPairing},
    };
    const PairingSessionError closed = PairingSessionError::Hid{"receiver channel closed"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        start(bolt(c.script));
        // One event for Started and one for each device: 1 in discovery, 2 with a device. The
        // passkey request then makes it 3.
        const std::size_t announced = c.script.devices.size() + 1;
        ASSERT_EQ(await_events(announced).size(), announced);
        if (c.pair) {
            send(PairingCommand{PairingCommand::Pair{DiscoveredDevice{"MX Keys", kAddress, hidpp::ReceiverDeviceKind::Mouse, 0}}});
            ASSERT_EQ(await_events(announced + 1).size(), announced + 1);
            ASSERT_TRUE(std::holds_alternative<Ev::PasskeyRequested>(seen.back().value));
        }
        // Taken before the disconnect, so the comparison at the end covers just the writes made
        // afterwards, whatever the phase wrote before.
        const std::size_t written_before = writes().size();
        receiver->node->disconnect_after(0);
        // One check interval is enough. A session that noticed the loss only at its deadline would
        // still be waiting and fail the next assertion.
        advance(kReceiverCheckInterval);
        ASSERT_TRUE(test::run_until(ctx, [&] { return session.ready(); })) << "the session waits on";
        auto result = finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), closed);
        EXPECT_EQ(seen.back(), (PairingEvent{Ev::PairingFailed{closed}}));
        const auto w = writes();
        EXPECT_EQ(Strings(w.begin() + static_cast<std::ptrdiff_t>(written_before), w.end()),
                  (Strings{c.cancel_write, kNotificationsOff}));
    }
}

// A receiver that pairs the device and leaves at once: the pair reply, the passkey request and
// the success have all come before its transport shows it gone, and the session still acts on
// them in order.
TEST_F(PairingSession, AReceiverThatPairsAndLeavesAtOnceEndsTheSessionPaired) {
    auto s = script({bolt_device(2, 0, digits("123456"))}, PairingEnd::Pair, 0, std::nullopt, 1);
    s.spacing = 1ms;  // the receiver's notifications wait for the clock
    start(bolt(s));
    // Only Started can come yet: the discovery reports are spaced on the clock, which has not
    // moved.
    ASSERT_EQ(await_events(1).size(), 1u);
    advance(5ms);
    ASSERT_EQ(await_events(2).size(), 2u);
    // The pair write's reply waits for the clock as well, so that all of it comes at once.
    receiver->node->add_fault({.key = test::sim::RequestKey::reg(0xFF, 0x82, 0xC1), .delay = 1ms});
    send(PairingCommand{
        PairingCommand::Pair{DiscoveredDevice{"MX Keys", kAddress, hidpp::ReceiverDeviceKind::Mouse, 0}}});
    // The pair request must have reached the node before the clock moves, otherwise its delayed
    // reply would not be due in the 5 ms step that also releases the passkey request and the
    // success.
    ASSERT_TRUE(test::run_until(ctx, [&] { return writes().size() >= 3; }));
    advance(5ms);
    // Reaches past the channel to the simulated transport, the only one that can tell when the
    // reader thread is idle. Disconnecting before that could lose reports this test needs to have
    // arrived.
    auto* transport = dynamic_cast<quilmet::testing::SimNodeTransport*>(receiver->channel->transport().get());
    ASSERT_NE(transport, nullptr);
    transport->wait_for_read_waiting();  // the reader has passed every report on
    receiver->node->disconnect_after(0);

    auto result = finish();
    // gtest evaluates the streamed message only when the check fails, so `error()` is not called
    // on a successful result.
    EXPECT_TRUE(result) << fmt::format("{:?}", result.error());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<Ev::PasskeyRequested>(seen[2].value));
    EXPECT_EQ(seen[3], (PairingEvent{Ev::Paired{1}}));
    const auto w = writes();
    // Skips notifications on, discovery open and the pair request.
    EXPECT_EQ(Strings(w.begin() + 3, w.end()), Strings{kNotificationsOff});  // no cancel write
}

// The opening and the cancel go to the same register and both fail. The caller gets the error of
// the opening; the one from the cancel is only logged, and notifications are still switched off.
TEST_F(PairingSession, AFailedOpeningAndAFailedCancelKeepTheFirstError) {
    quilmet::testing::LogCapture logs;
    auto spec = unifying(script({}, PairingEnd::Silence));
    start(spec);
    // Added after `start` but before anything runs `ctx`, so the opening write already meets it.
    // `times = 2` covers that write and the cancel and leaves the notification writes alone.
    receiver->node->add_fault({.key = test::sim::RequestKey::reg(0xFF, 0x80, 0xB2), .times = 2, .error_code = 0x0B});
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              PairingSessionError(PairingSessionError::Register{"a HID++1.0 register access resulted in an error"}));
    // Started is missing because the opening failed before the session could announce it.
    EXPECT_EQ(seen, (std::vector<PairingEvent>{{Ev::PairingFailed{result.error()}}}));
    EXPECT_EQ(writes(), (Strings{kNotificationsOn, kUnifyingOpen, kUnifyingCancel, kNotificationsOff}));
    auto failed = logs.find("cancel write failed", kPairingTarget);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("phase"), "Unifying pairing");
    EXPECT_EQ(*failed[0].field("e"), R"(Register("a HID++1.0 register access resulted in an error"))");
}

// The digits must stay out of the log, while the rest of the payload remains readable for
// diagnosis.
TEST_F(PairingSession, TheTraceOfAPasskeyRequestHidesItsDigits) {
    quilmet::testing::LogCapture logs;
    start(bolt(script({bolt_device(2, 0, digits("123456"))}, PairingEnd::Pair, 0, std::nullopt, 1)));
    await_events(2);
    send(PairingCommand{PairingCommand::Pair{DiscoveredDevice{"MX Keys", kAddress, hidpp::ReceiverDeviceKind::Mouse, 0}}});
    EXPECT_TRUE(finish());
    std::vector<std::string> passkey_lines;
    // Keeps only the passkey notifications, and the comparison below expects exactly one. Its
    // payload shows a star for each of the six digits, then the address in decimal, 0xA1 as 161.
    for (const auto& r : logs.find("pairing notification", kPairingTarget)) {
        if (*r.field("sub_id") == "0x4d") passkey_lines.push_back(*r.field("payload"));
    }
    EXPECT_EQ(passkey_lines,
              Strings{"[0, *, *, *, *, *, *, 161, 162, 163, 164, 165, 166, 0, 0, 0, 0]"});
    EXPECT_EQ(*logs.find("pairing notification", kPairingTarget)[0].field("payload"),
              "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");  // 0x53 discovery on, a short report
}

}  // namespace
}  // namespace quilmet::device
