/*
 * Runs a HID++ channel against a fake transport and a hand-driven clock, from open through
 * request, send and raw write to the release of the last reference. ChannelTest spawns operations
 * and steps them with poll() or run_until(), then reads the result back from the bytes written,
 * the observations recorded and the log fields captured. The reader works beside the test, so a
 * test waits on the fake or on a listener before it checks what the reader did. ReaderTest does
 * without that reader and hands reports straight to handle_input_report, with one pending table,
 * listener registry and observer shared between calls. One open runs in a child process, because
 * it uses up the descriptor table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "channel_fixture.hpp"
#include "quilmet/hidpp/reader.hpp"
#include "quilmet/testing/descriptor_table.hpp"

namespace quilmet::hidpp::test {
namespace {

using namespace std::chrono_literals;
using quilmet::testing::FakeHidTransport;
using quilmet::testing::LogCapture;

// Device 1, feature 5 and a third byte of 0x1A. The request log prints that last byte whole, as
// 26, and does not split it into nibbles.
constexpr Header kH{0x01, 0x05, 0x1A};

class ChannelTest : public ChannelFixture {};

TEST_F(ChannelTest, OpenRecordsReportSupportAndStartsFresh) {
    struct Case {
        hid::ReportSupport support;
    };
    // The three usable combinations; the fourth, with neither report, is refused in the next test.
    // Each pass opens a new channel, so an id counter or software id carried over from an earlier
    // one would show here.
    for (auto support : {hid::ReportSupport{true, true}, hid::ReportSupport{false, true}, hid::ReportSupport{true, false}}) {
        open(support);
        EXPECT_EQ(channel->supports_short_reports(), support.short_reports);
        EXPECT_EQ(channel->supports_long_reports(), support.long_reports);
        EXPECT_EQ(channel->vendor_id(), 0x046D);
        EXPECT_EQ(channel->product_id(), 0xC548);
        EXPECT_EQ(channel->next_request_id.load(), 1u);
        EXPECT_EQ(channel->software_id().mode(), SoftwareIdMode::Fixed);
        EXPECT_EQ(channel->software_id().current(), 1);
        channel.reset();
    }
}

TEST_F(ChannelTest, NeitherReportIsNotHidppAndLeavesNothingBehind) {
    auto t = std::make_shared<FakeHidTransport>(hid::ReportSupport{false, false});
    auto opened = open_hidpp_raw_channel(t, observer, &clock);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<HidppError::HidppNotSupported>());
    EXPECT_EQ(t.use_count(), 1);  // no reader holds it
    // The refusal comes before the first read, so a transport that speaks no HID++ loses no report
    // to this attempt.
    EXPECT_EQ(t->read_calls(), 0u);
}

// Run in a child process, whose descriptor table it fills. 0 when the open failed with the
// transport's error naming the exhaustion and nothing kept the transport.
int open_with_no_descriptor_left() {
    // A plain function has no fixture, so it brings its own clock. It is declared outside the
    // inner block because both opens use it.
    quilmet::testing::ManualClock clock;
    {
        // One open with descriptors to spare first, and the error that the failing open catches
        // read once: a sanitizer checks each type once, and that check needs descriptors of its
        // own.
        auto warm = open_hidpp_raw_channel(std::make_shared<FakeHidTransport>(), nullptr, &clock);
        // Each exit code names the step that ended the child: 2 for the warm-up open, 3 for a
        // descriptor table that could not be filled, 1 for a wrong result of the open under test.
        if (!warm) return 2;
        try {
            throw std::system_error(EMFILE, std::system_category(), "warm");
        } catch (const std::system_error& e) {
            (void)e.what();
        }
    }
    // From here until the close loop nothing in this process can get a new descriptor, so the open
    // below meets EMFILE at the first one it asks for.
    std::vector<int> held = quilmet::testing::fill_descriptor_table();
    if (held.empty()) return 3;
    auto t = std::make_shared<FakeHidTransport>();
    auto opened = open_hidpp_raw_channel(t, nullptr, &clock);
    // Descriptors are given back before the error is formatted and printed, so that the report
    // itself does not run short. The result of the open is already fixed in opened.
    for (int fd : held) ::close(fd);
    // Null both when the open succeeded and when it failed with something other than a transport
    // error. The pointer refers into opened, which therefore has to outlive it.
    const auto* refused = opened ? nullptr : opened.error().transport_error();
    const std::string text = refused ? hid::display_text(*refused) : std::string();
    std::fprintf(stderr, "opened: %d, error: %s, transport holders: %ld\n", opened.has_value(), text.c_str(),
                 t.use_count());
    // The && chain binds tighter than the conditional, so 0 needs all three: a transport error,
    // the text for EMFILE, and t as the one remaining holder. A reader that had started and kept
    // the transport would raise the count to 2.
    return refused && text.find("Too many open files") != std::string::npos && t.use_count() == 1 ? 0 : 1;
}

TEST(ChannelDeathTest, AnOpenOutOfDescriptorsFailsWithTheTransportsErrorAndStartsNothing) {
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a bare fork, which would copy locks held by other threads but not the threads that release
    // them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the table it fills is not that of the test process and
    // later tests keep their descriptors.
    EXPECT_EXIT(std::exit(open_with_no_descriptor_left()), ::testing::ExitedWithCode(0), "");
}

// Both messages carry the same header and parameters, so a difference in the outcome comes from
// the form and the channel's support alone.
TEST_F(ChannelTest, FitTable) {
    auto s = HidppMessage::make_short(1, 2, 3, std::array<std::uint8_t, 3>{4, 5, 6});
    auto l = HidppMessage::make_long(1, 2, 3, std::array<std::uint8_t, 3>{4, 5, 6});
    struct Case {
        hid::ReportSupport support;
        bool long_in;
        std::optional<bool> long_out;  // none: MessageTypeNotSupported
    };
    // A short message goes out short where the node takes short reports and is widened where it
    // takes long ones only. A long message is never narrowed: on a short-only node it is refused
    // even though its three parameters 4, 5, 6 would fit.
    const Case cases[] = {
        {{true, true}, false, false}, {{true, true}, true, true},   {{true, false}, false, false},
        {{true, false}, true, std::nullopt}, {{false, true}, false, true}, {{false, true}, true, true},
    };
    for (const auto& c : cases) {
        open(c.support);
        auto fitted = fit_to_channel(*channel, c.long_in ? l : s);
        if (!c.long_out) {
            ASSERT_FALSE(fitted);
            EXPECT_TRUE(fitted.error().is<HidppError::MessageTypeNotSupported>());
        } else {
            ASSERT_TRUE(fitted);
            EXPECT_EQ(fitted->is_long(), *c.long_out);
            auto report = fitted->frame();
            // Bytes 0 to 3 hold the report id and the header, so the three parameters sit at 4, 5
            // and 6 in both forms, and the last of them is 6.
            EXPECT_EQ(report.bytes[6], 6);
            // A short frame ends at 7 bytes and skips this loop. In a long frame it covers the
            // padding, bytes 7 to 19, which must be zero and not leftovers.
            for (std::size_t i = 7; i < report.len; ++i) EXPECT_EQ(report.bytes[i], 0) << i;
        }
        channel.reset();
    }
}

TEST_F(ChannelTest, WidenedRequestOnALongOnlyNodeIsLoggedWithTheShortHeader) {
    LogCapture logs;
    open({false, true});
    // Echoing the report gives an answer with the request's own header, which is what the pending
    // request is matched by. The echo is long, so a long answer must also complete a request that
    // was made as a short one.
    transport->set_responder([](FakeHidTransport& t, std::span<const std::uint8_t> r) {
        std::vector<std::uint8_t> answer(r.begin(), r.end());
        t.push_input(answer);
    });
    auto result = spawn_request(kH, 9);
    run_until([&] { return result->has_value(); });
    ASSERT_TRUE(**result);
    EXPECT_TRUE((**result)->is_long());
    auto written = transport->written();
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(written[0].size(), 20u);
    // 0x11 is the long report id, and with the 20 bytes checked above it proves the widening
    // happened before the write. The parameter 9 keeps its place at byte 4.
    EXPECT_EQ(written[0][0], 0x11);
    EXPECT_EQ(written[0][4], 9);
    auto req = logs.find("hidpp request", "hidpp::channel");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(*req[0].field("dev"), "1");
    EXPECT_EQ(*req[0].field("feat"), "5");
    EXPECT_EQ(*req[0].field("func"), "26");
}

TEST_F(ChannelTest, UnsupportedFormTakesNoIdAndTouchesNothing) {
    LogCapture logs;
    open({true, false});
    auto l = HidppMessage::make_long(1, 2, 3);
    // Calls request() itself because the message must be long. Its own header serves as the
    // matcher, though the request ends before anything could match.
    auto result = spawn(request(channel, l, match_header(l.header())));
    poll();
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->error().is<HidppError::MessageTypeNotSupported>());
    // The fit is checked before an id is taken, so the next request still gets 1. An id used up
    // here would leave a gap for anyone following requests by number.
    EXPECT_EQ(channel->next_request_id.load(), 1u);
    EXPECT_EQ(transport->write_count(), 0u);
    EXPECT_TRUE(observer->seen().empty());
    EXPECT_FALSE(logs.contains("hidpp request"));
}

TEST_F(ChannelTest, FailedWriteIsObservedOnceBeforeTheError) {
    LogCapture logs;
    open();
    // Arms one failure, which the send below uses up; the request further down has to arm its own.
    transport->fail_next_write(hid::TransportIoError(hid::IoSuspended{}));
    auto sent = spawn(send(*channel, short_message(kH)));
    poll();
    ASSERT_TRUE(sent->has_value());
    ASSERT_FALSE(**sent);
    EXPECT_EQ(debug_text((*sent)->error()), "Implementation(IoSuspended)");
    // The write is observed as Sent although it failed: the observation records the attempt, and
    // the error goes to the caller.
    EXPECT_EQ(observer->kinds(), std::vector<ObservationKind>{ObservationKind::Sent});
    EXPECT_FALSE(observer->seen()[0].request);
    EXPECT_FALSE(logs.contains("hidpp request"));  // a plain send logs nothing

    transport->fail_next_write(hid::TransportIoError(hid::IoSuspended{}));
    auto result = spawn_request(kH);
    poll();
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->error().is<HidppError::Implementation>());
    auto seen = observer->seen();
    // One observation from the plain send and two from the request, since the observer is shared
    // by both halves of the test.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].kind, ObservationKind::Sent);
    // The plain send took no id, so the first request is still number 1.
    EXPECT_EQ(seen[1].request, 1u);
    EXPECT_EQ(seen[2].kind, ObservationKind::Request);
    EXPECT_EQ(seen[2].outcome, RequestOutcomeCode::Failed);
    // The outcome shows in the high byte: Failed gives 0x0204 here, while Dropped gives 0x0404 in
    // the guard test below.
    EXPECT_EQ(seen[2].request_code(), 0x0204);
    auto failed = logs.find("hidpp no response", "hidpp::channel::pending");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("error"), "Implementation(IoSuspended)");
    // A failed send leaves the header outstanding, as a time-out does.
    EXPECT_EQ(late_entries(), 1u);
}

TEST_F(ChannelTest, ThrowingObserverStopsNothing) {
    LogCapture logs;
    // Replaced before open(), so that the channel is opened with the throwing observer.
    observer = std::make_shared<RecordingObserver>(/*throws=*/true);
    open();
    auto listener = std::make_shared<RecordingListener>();
    channel->listeners()->insert(1, listener);
    transport->set_responder([](FakeHidTransport& t, std::span<const std::uint8_t> r) {
        t.push_input(std::vector<std::uint8_t>(r.begin(), r.end()));
    });
    auto result = spawn_request(kH);
    run_until([&] { return result->has_value(); });
    EXPECT_TRUE(**result);
    listener->wait_for(1);  // the reader is past its observer call
    EXPECT_EQ(observer->seen().size(), 3u);  // Sent, Received, Request
    // One log line for each of the three observations. The recorder keeps an observation before it
    // throws, which is why seen() has all three as well.
    EXPECT_EQ(logs.count("channel observer panicked — observation ignored", "hidpp::channel::observation"), 3u);
}

// The guard reports from its destructor, so a request abandoned halfway still gets an outcome.
// Setting reported hands that duty to the code that already told the observer.
TEST_F(ChannelTest, OutcomeGuardReportsDroppedOnlyWhenUnreported) {
    auto obs = std::make_shared<RecordingObserver>();
    { RequestOutcomeGuard g(obs, 5); }
    {
        RequestOutcomeGuard g(obs, 6);
        g.reported = true;
    }
    { RequestOutcomeGuard g(nullptr, 7); }
    // Only id 5 shows up: 6 was marked as reported, and 7 had no observer to tell, which the
    // destructor has to tolerate.
    EXPECT_EQ(obs->outcomes(), (std::vector<std::pair<std::uint64_t, RequestOutcomeCode>>{{5, RequestOutcomeCode::Dropped}}));
    EXPECT_EQ(obs->seen()[0].request_code(), 0x0404);
}

TEST_F(ChannelTest, RawWriteLengthsAndTimeout) {
    open();
    std::vector<std::uint8_t> bytes(65, 0x13);
    // The two lengths just outside the accepted range of 1 to 64 bytes. Both are refused before
    // anything is observed, as the empty list after the loop shows.
    for (std::size_t n : {0u, 65u}) {
        auto r = spawn(write_raw(*channel, std::span(bytes).first(n)));
        poll();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(debug_text((*r)->error()), fmt::format("InvalidRawReportLength({})", n));
    }
    EXPECT_TRUE(observer->seen().empty());
    auto ok64 = spawn(write_raw(*channel, std::span(bytes).first(64)));
    poll();
    ASSERT_TRUE(ok64->has_value());
    // Success returns the number of bytes written, here the largest length allowed.
    EXPECT_EQ(**ok64, 64u);
    auto seen = observer->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].len, 64u);
    EXPECT_FALSE(seen[0].request);

    transport->set_writes_never_complete(true);
    auto hung = spawn(write_raw(*channel, std::span(bytes).first(3)));
    poll();
    // The write limit is 5000 ms. At 4999 ms the write must still be waiting, and the one
    // millisecond added below ends it, which pins the limit from both sides.
    clock.advance(4999ms);
    poll();
    EXPECT_FALSE(hung->has_value());
    clock.advance(1ms);
    run_until([&] { return hung->has_value(); });
    EXPECT_TRUE((*hung)->error().is<HidppError::Timeout>());
}

TEST_F(ChannelTest, ReleasingTheLastReferenceJoinsTheReaderThenReleasesInOrder) {
    std::vector<std::string> released;
    // The raw pointer is kept to call the fake after the test gives up its own reference. It is
    // valid until ch.reset(), when the deleter runs.
    auto fake = new FakeHidTransport();
    std::shared_ptr<hid::HidTransport> t(fake, [&](hid::HidTransport* p) {
        released.push_back("transport");
        delete p;
    });
    std::shared_ptr<ChannelObserver> obs(new RecordingObserver(), [&](ChannelObserver* p) {
        released.push_back("observer");
        delete p;
    });
    auto opened = open_hidpp_raw_channel(t, obs, &clock);
    ASSERT_TRUE(opened);
    auto ch = std::move(opened).value();
    // The test drops its references so that the channel holds the last ones. With a copy left here
    // the deleters would not run inside ch.reset().
    t.reset();
    obs.reset();
    // A shared_ptr built from a null pointer and a deleter still runs the deleter when its last
    // owner goes, so it can mark the moment the lease is released without owning anything.
    ch->software_id().install_leased(4, std::shared_ptr<void>(nullptr, [&](void*) { released.push_back("lease"); }));
    auto listener = new RecordingListener();
    ch->listeners()->insert(1, std::shared_ptr<EventListener>(listener, [&](EventListener* p) {
        released.push_back("listener");
        delete p;
    }));
    EXPECT_EQ(ch->software_id().mode(), SoftwareIdMode::Leased);
    EXPECT_EQ(ch->software_id().take(), 4);
    fake->wait_for_read_waiting();  // a read is outstanding
    EXPECT_TRUE(released.empty());
    ch.reset();  // must not wait for a report
    // Checked straight after reset() with no wait, so the join and all four releases must have
    // finished inside it. The transport goes first and the listeners last.
    EXPECT_EQ(released, (std::vector<std::string>{"transport", "observer", "lease", "listener"}));
}

TEST_F(ChannelTest, DeadTransportDoesNotSpin) {
    LogCapture logs;
    open();
    transport->wait_for_read_waiting();
    transport->disconnect();
    // Waits until the reader has met the failure; without this the counts below could be taken
    // before it happened.
    transport->wait_for_failed_reads(1);
    // Give a spinning reader every chance to show itself: a full exchange attempt on the channel.
    auto result = spawn_request(kH);
    poll();
    // No answer can come from a disconnected transport, so the request ends by its own time limit
    // once the clock reaches it.
    clock.advance(kRequestTimeout);
    run_until([&] { return result->has_value(); });
    EXPECT_TRUE((*result)->error().is<HidppError::Timeout>());
    channel.reset();  // the reader waits on the stop signal alone and ends at once
    EXPECT_EQ(transport->failed_reads(), 1u);
    // The read that was waiting at the disconnect is the one that failed, and no other followed.
    // The count is final because reset() has joined the reader.
    EXPECT_EQ(transport->read_calls(), 1u);
    auto traced = logs.find("read_report error", "hidpp::channel");
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(*traced[0].field("error"), "Disconnected");
}

// The rotation wraps from 15 to 1 and skips 0, the software id by which the feature decoders
// recognise events; a request sent with 0 could have its reply taken for one.
TEST_F(ChannelTest, SoftwareIdRotatesThroughOneToFifteen) {
    SoftwareIdSetting s;
    s.set_rotating(14);
    EXPECT_EQ(s.take(), 14);
    EXPECT_EQ(s.take(), 15);
    EXPECT_EQ(s.take(), 1);
    s.set_fixed(3);
    EXPECT_EQ(s.take(), 3);
    EXPECT_EQ(s.take(), 3);
}

// --- the reader's classification, driven directly ---

class ReaderTest : public ::testing::Test {
protected:
    // The first part stays null because no reader is started from these parts. The others are
    // shared pointers, so state set up by a test is seen in each call.
    ReaderParts parts() {
        return ReaderParts{nullptr, table, listeners, observer, &clock};
    }
    quilmet::testing::ManualClock clock;
    std::shared_ptr<PendingTable> table = std::make_shared<PendingTable>();
    std::shared_ptr<ListenerRegistry> listeners = std::make_shared<ListenerRegistry>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};

TEST_F(ReaderTest, NonHidppReportsAreObservedLoggedAndDropped) {
    listeners->insert(1, listener);
    struct Case {
        std::vector<std::uint8_t> report;
        ObservationKind kind;
        const char* foreign;
    };
    // The report id and the length are judged together. 0x10 with 20 bytes, 0x11 with 7 bytes and
    // an empty report are Malformed, while an id outside HID++ is Foreign even when its length, 7
    // or 20, would suit a HID++ report.
    const Case cases[] = {
        {std::vector<std::uint8_t>(20, 0x10), ObservationKind::Malformed, "false"},
        {std::vector<std::uint8_t>(7, 0x11), ObservationKind::Malformed, "false"},
        {{}, ObservationKind::Malformed, "false"},
        {std::vector<std::uint8_t>(7, 0x12), ObservationKind::Foreign, "true"},
        {std::vector<std::uint8_t>(20, 0x20), ObservationKind::Foreign, "true"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the count of dropped lines at one. The observer is not
        // renewed, so the case's own observation is the last in its list.
        LogCapture logs;
        handle_input_report(parts(), c.report);
        auto seen = observer->seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().kind, c.kind);
        EXPECT_EQ(seen.back().len, c.report.size());
        auto dropped = logs.find("report not HID++ — dropped", "hidpp::channel");
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_EQ(*dropped[0].field("len"), std::to_string(c.report.size()));
        EXPECT_EQ(*dropped[0].field("foreign"), c.foreign);
    }
    EXPECT_TRUE(listener->seen.empty());
}

TEST_F(ReaderTest, HidppReportsReachTheTraceAndEveryListenerStaleIncluded) {
    listeners->insert(1, listener);
    // An entry for a request given up five seconds ago, so a later report with header kH counts as
    // stale. The lock is held by a temporary and is gone at the end of this statement, before the
    // reader code needs the table.
    table->lock_table()->late_replies.push_back(
        LateReplyEntry{clock.now() - 5s, match_header(kH), 1, kH, short_message(kH)});
    LogCapture logs;
    std::vector<std::uint8_t> long_report(20);
    // Each byte equals its index, which makes the header 01 02 03. That matches neither the late
    // entry nor a pending request, so this report is not stale.
    for (std::size_t i = 0; i < long_report.size(); ++i) long_report[i] = static_cast<std::uint8_t>(i);
    long_report[0] = 0x11;
    handle_input_report(parts(), short_report(kH, 0xAB));
    handle_input_report(parts(), long_report);

    auto raw = logs.find("raw report received", "hidpp::channel");
    ASSERT_EQ(raw.size(), 2u);
    // Stale and matched are separate: the late entry recognises the report, but no pending request
    // is completed by it.
    EXPECT_EQ(*raw[0].field("stale"), "true");
    EXPECT_EQ(*raw[0].field("matched"), "false");
    EXPECT_EQ(*raw[0].field("pending_count"), "0");
    EXPECT_EQ(*raw[0].field("len"), "7");
    EXPECT_EQ(*raw[0].field("payload"), "[10, 01, 05, 1a, ab, 00, 00]");
    EXPECT_EQ(*raw[1].field("stale"), "false");
    // The log cuts the payload at 16 bytes, so the 20-byte report ends at 0f here. The observation
    // below still gives the full length of 20.
    EXPECT_EQ(*raw[1].field("payload"), "[11, 01, 02, 03, 04, 05, 06, 07, 08, 09, 0a, 0b, 0c, 0d, 0e, 0f]");
    ASSERT_EQ(listener->seen.size(), 2u);
    EXPECT_FALSE(listener->seen[0].second);
    EXPECT_EQ(listener->seen[0].first.header(), kH);
    EXPECT_TRUE(listener->seen[1].first.is_long());
    auto seen = observer->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, ObservationKind::Received);
    EXPECT_FALSE(seen[0].request);
    EXPECT_EQ(seen[1].len, 20u);
}

}  // namespace
}  // namespace quilmet::hidpp::test
