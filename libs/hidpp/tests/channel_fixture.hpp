/*
 * Lets a test play both sides of a channel: it starts requests as coroutines, pushes device
 * reports into the fake transport, and reads back what observers and listeners recorded.
 * Coroutines advance only while the test runs the io_context through poll or run_until. The
 * recorders lock their lists, so they can be filled from another thread. Call open before the
 * helpers that send, reply or look into the pending table, as these use the channel or the
 * transport it creates.
 */
#pragma once
// Shared pieces of the channel tests: a recording observer, a listener, and a fixture that
// opens a channel on the scripted transport with the manual clock and drives one io_context
// on the test thread.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/request.hpp"
#include "quilmet/testing/fake_hid_transport.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::hidpp::test {

class RecordingObserver : public ChannelObserver {
public:
    // With throws set, observe still records and wakes waiters before it throws, so wait_for works
    // for a failing observer too.
    explicit RecordingObserver(bool throws = false) : throws_(throws) {}
    void observe(const ChannelObservation& o) override {
        {
            std::lock_guard g(mutex_);
            seen_.push_back(o);
        }
        changed_.notify_all();
        if (throws_) throw std::runtime_error("observer failed");
    }
    // Returns a copy made under the lock, so the caller can walk it while more observations
    // arrive.
    std::vector<ChannelObservation> seen() const {
        std::lock_guard g(mutex_);
        return seen_;
    }
    // Blocks with no time limit until n observations exist in total, counted from the start and
    // not from this call.
    void wait_for(std::size_t n) const {
        std::unique_lock g(mutex_);
        changed_.wait(g, [&] { return seen_.size() >= n; });
    }
    // Request observations as (id, outcome).
    std::vector<std::pair<std::uint64_t, RequestOutcomeCode>> outcomes() const {
        std::vector<std::pair<std::uint64_t, RequestOutcomeCode>> out;
        for (const auto& o : seen()) {
            // The id is dereferenced for Request observations only, so those must carry one.
            if (o.kind == ObservationKind::Request) out.emplace_back(*o.request, o.outcome);
        }
        return out;
    }
    std::vector<ObservationKind> kinds() const {
        std::vector<ObservationKind> out;
        for (const auto& o : seen()) out.push_back(o.kind);
        return out;
    }

private:
    bool throws_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ChannelObservation> seen_;
};

// Listeners run last for a report, so once one has seen it the reader is done with it.
class RecordingListener : public EventListener {
public:
    void on_report(const HidppMessage& m, bool matched) override {
        {
            std::lock_guard g(mutex_);
            seen.emplace_back(m, matched);
        }
        changed_.notify_all();
    }
    void wait_for(std::size_t n) {
        std::unique_lock g(mutex_);
        changed_.wait(g, [&] { return seen.size() >= n; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_. A test reading it directly must hold the mutex or know that no further
    // report is on its way.
    std::vector<std::pair<HidppMessage, bool>> seen;
};

// Compares the whole header and ignores the parameters. The header is captured by value, so the
// matcher can outlive the caller's copy.
inline ReplyMatcher match_header(Header h) {
    return [h](const HidppMessage& m) { return m.header() == h; };
}

// A short report 0x10 carrying header h and three parameter bytes.
inline std::vector<std::uint8_t> short_report(Header h, std::uint8_t p0 = 0, std::uint8_t p1 = 0,
                                              std::uint8_t p2 = 0) {
    return {kShortReportId, h[0], h[1], h[2], p0, p1, p2};
}

inline HidppMessage short_message(Header h, std::uint8_t p0 = 0) {
    std::array<std::uint8_t, 1> p{p0};
    return HidppMessage::make_short(h[0], h[1], h[2], p);
}

class ChannelFixture : public ::testing::Test {
protected:
    // Drops the fixture's hold on the channel first, then runs the handlers this made ready while
    // the context, clock and transport still exist.
    ~ChannelFixture() override {
        channel.reset();
        ctx.restart();
        ctx.poll();
    }

    void open(hid::ReportSupport support = {}, bool with_observer = true) {
        transport = std::make_shared<quilmet::testing::FakeHidTransport>(support);
        auto opened = open_hidpp_raw_channel(transport, with_observer ? observer : nullptr, &clock);
        // A failed assertion leaves only this function and not the test, so channel then stays as
        // it was.
        ASSERT_TRUE(opened);
        channel = std::move(opened).value();
    }

    // Starts op on the context and returns a holder that stays empty until op completes, so a test
    // can check for a value to see whether it is done. Nothing runs until the context does.
    template <class T>
    std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> op, asio::cancellation_slot slot = {}) {
        auto out = std::make_shared<std::optional<T>>();
        asio::co_spawn(
            ctx,
            [op = std::move(op), out]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(op)); },
            asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
                // Rethrown from inside the running context, so an exception in op comes out of the
                // test's own poll or run_until call.
                if (e) std::rethrow_exception(e);
            }));
        return out;
    }

    std::shared_ptr<std::optional<RequestResult>> spawn_request(Header h, std::uint8_t p0 = 0,
                                                                asio::cancellation_slot slot = {},
                                                                bool repeatable = false) {
        // The matcher expects the request's own header, so a reply with the same h answers it. The
        // timeout is measured on the manual clock.
        return spawn(request_hidpp_reply(channel, short_message(h, p0), match_header(h), kRequestTimeout, repeatable),
                     slot);
    }

    // Runs what is ready now.
    void poll() {
        // A context that ran out of work counts as stopped and would run nothing more without the
        // restart.
        ctx.restart();
        ctx.poll();
    }
    // Runs handlers, blocking for work from other threads, until `done` holds.
    void run_until(const std::function<bool()>& done) {
        ctx.restart();
        // The condition is tested before each handler, so nothing runs if it already holds.
        while (!done()) {
            // Zero means the context has no work left and the condition can no longer come true
            // through it. The test then fails here instead of looping forever.
            if (ctx.run_one() == 0) {
                ADD_FAILURE() << "nothing left to run";
                return;
            }
        }
    }
    void reply(Header h, std::uint8_t p0 = 0) { transport->push_input(short_report(h, p0)); }

    // The temporary lock lasts to the end of the full expression, so the size is read while the
    // table is locked.
    std::size_t late_entries() { return channel->pending_table()->lock_table()->late_replies.size(); }
    std::size_t in_flight() { return channel->pending_table()->lock_table()->in_flight.size(); }

    // Declared before the channel and therefore destroyed after it; the channel is opened with
    // this clock's address.
    quilmet::testing::ManualClock clock;
    asio::io_context ctx;
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<quilmet::testing::FakeHidTransport> transport;
    std::shared_ptr<HidppChannel> channel;
};

}  // namespace quilmet::hidpp::test
