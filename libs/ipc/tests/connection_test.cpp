/*
 * Drives a Connection over an in-memory byte stream and checks how its replies are batched and
 * what happens when they cannot be written. The fixture spawns the connection on an io_context
 * that makes progress when a test calls settle, so a test feeds request frames, settles, releases
 * handlers or unblocks the stream, and settles again. Stream and test work on the same Shared
 * state, guarded by its mutex. Outcomes are read from the captured bytes, the write count and the
 * number of matching log lines.
 */
#include "quilmet/ipc/connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "serving.hpp"

namespace quilmet::ipc {
namespace {

using test::gated;

// A stream the test feeds and inspects; writes can be held back as by a peer that does not read.
class FakeStream final : public ByteStream {
  public:
    // Kept behind a shared_ptr because the stream itself is moved into the connection, while the
    // test still has to reach its buffers and waiters.
    struct Shared {
        std::mutex mutex;
        std::deque<std::uint8_t> inbound;
        bool blocked = false;
        std::vector<std::uint8_t> written;
        // Counts accepted poll_write calls; a poll turned away while blocked is not included.
        int writes = 0;
        WaiterPtr reader;
        WaiterPtr writer;
    };

    explicit FakeStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::optional<Result<std::size_t, IoError>> poll_read(std::span<std::uint8_t> into,
                                                          const WaiterPtr& waiter) override {
        std::lock_guard lock(shared_->mutex);
        // Running out of input is reported as pending with the waiter stored, so it does not look
        // like the end of the stream. feed() later takes that waiter and wakes it.
        if (shared_->inbound.empty()) {
            shared_->reader = waiter;
            return std::nullopt;
        }
        const std::size_t n = std::min(into.size(), shared_->inbound.size());
        std::copy_n(shared_->inbound.begin(), n, into.begin());
        shared_->inbound.erase(shared_->inbound.begin(),
                               shared_->inbound.begin() + static_cast<std::ptrdiff_t>(n));
        return Result<std::size_t, IoError>(n);
    }
    std::optional<Result<std::size_t, IoError>> poll_write(std::span<const std::uint8_t> bytes,
                                                           const WaiterPtr& waiter) override {
        std::lock_guard lock(shared_->mutex);
        // A blocked write consumes nothing and stores the waiter for unblock(). Once open, the
        // stream takes the whole span in one call, so there are no partial writes to account for.
        if (shared_->blocked) {
            shared_->writer = waiter;
            return std::nullopt;
        }
        ++shared_->writes;
        shared_->written.insert(shared_->written.end(), bytes.begin(), bytes.end());
        return Result<std::size_t, IoError>(bytes.size());
    }
    std::optional<Result<void, IoError>> poll_flush(const WaiterPtr&) override {
        return Result<void, IoError>();
    }

  private:
    std::shared_ptr<Shared> shared_;
};

// One connection task on a single-threaded io_context that the test runs to idle, so every
// hand-off between the request tasks and the connection happens in a known order.
class ConnectionTask : public ::testing::Test {
  protected:
    // Spawning runs nothing by itself: the connection starts at the first settle. Bytes fed before
    // that find no stored reader and simply wait in the queue.
    void SetUp() override {
        RequestChannelOptions options;
        options.clock = &clock_;
        auto connection =
            std::make_unique<Connection>(RequestChannel(std::make_unique<FakeStream>(stream_), options));
        asio::co_spawn(io_, drive_connection(std::move(connection), handler_, io_.get_executor()),
                       asio::detached);
    }

    // Appends the bytes and detaches the waiter under the lock, then wakes it after the lock is
    // released. The mutex is not recursive, so a wake that polled the stream again on the spot
    // would deadlock if the lock were still held.
    void feed(const std::vector<std::uint8_t>& bytes) {
        WaiterPtr reader;
        {
            std::lock_guard lock(stream_->mutex);
            stream_->inbound.insert(stream_->inbound.end(), bytes.begin(), bytes.end());
            reader = std::exchange(stream_->reader, nullptr);
        }
        if (reader) reader->wake();
    }
    void unblock() {
        WaiterPtr writer;
        {
            std::lock_guard lock(stream_->mutex);
            stream_->blocked = false;
            writer = std::exchange(stream_->writer, nullptr);
        }
        if (writer) writer->wake();
    }
    // Parses everything written so far with a fresh FrameReader and returns the request ids in
    // stream order. It leaves the captured bytes alone, so it can be called repeatedly.
    std::vector<std::uint64_t> written_ids() {
        std::lock_guard lock(stream_->mutex);
        FrameReader reader;
        reader.feed(stream_->written);
        std::vector<std::uint64_t> ids;
        while (auto frame = reader.next_frame()) {
            if (!*frame) break;
            ids.push_back(decode_response_envelope(**frame)->request_id);
        }
        return ids;
    }

    testing::ManualClock clock_;
    testing::LogCapture logs_{"debug"};
    std::shared_ptr<test::GatedHandler> handler_ = std::make_shared<test::GatedHandler>();
    std::shared_ptr<FakeStream::Shared> stream_ = std::make_shared<FakeStream::Shared>();
    // Declared last and therefore destroyed first, so work still held by the context goes away
    // while the clock it points to exists.
    asio::io_context io_;
};

TEST_F(ConnectionTask, ABurstOfSmallRepliesReachesTheStreamInOneWrite) {
    std::vector<std::uint8_t> requests;
    for (std::uint64_t id = 1; id <= 5; ++id) {
        auto frame = test::request_frame(id, gated(id));
        requests.insert(requests.end(), frame.begin(), frame.end());
    }
    feed(requests);
    testing::settle(io_);
    // All five handlers must be waiting at their gates before any is released, otherwise the
    // completion order below would not be under the test's control.
    ASSERT_EQ(handler_->started, 5);
    // There is no settle between the releases, so the five replies are ready together when the
    // connection next runs. They go out in release order, not in request order.
    for (std::uint64_t id : {4, 2, 5, 1, 3}) handler_->release(id);
    testing::settle(io_);
    EXPECT_EQ(stream_->writes, 1);
    EXPECT_EQ(written_ids(), (std::vector<std::uint64_t>{4, 2, 5, 1, 3}));
}

TEST_F(ConnectionTask, AFullReplyQueueHoldsTasksBackWhileRequestsAreStillAdmitted) {
    // 40 replies of 200 bytes make 8,000, and the framing and envelope around each bring the total
    // to about the 8,192-byte flush threshold.
    handler_->reload_reply_size = 200;  // about 40 replies fill the write buffer
    stream_->blocked = true;
    auto send = [&](std::uint64_t first, std::uint64_t count) {
        std::vector<std::uint8_t> bytes;
        for (std::uint64_t id = first; id < first + count; ++id) {
            auto frame = test::request_frame(id, request::ReloadConfig{});
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        feed(bytes);
        testing::settle(io_);
    };
    send(1, 200);
    // The handlers have all finished although no byte has left: what is held back is the delivery
    // of the replies, not the work.
    ASSERT_EQ(handler_->finished, 200);
    const auto buffered = logs_.count("BufferResponse");
    const auto taken = logs_.count("SendResponse");
    EXPECT_GE(taken, 40u);
    EXPECT_LT(taken, 50u);
    // Replies in the system are those already moved to the write buffer plus a full queue. With 41
    // taken, for example, the count is 41 plus the queue capacity.
    EXPECT_EQ(buffered, taken + RESPONSE_QUEUE_CAPACITY);  // the rest wait for room
    send(201, 10);
    EXPECT_EQ(handler_->finished, 210);  // admitted and run all the same
    // The queue is still full, so the ten new replies join those waiting and none is logged as
    // buffered.
    EXPECT_EQ(logs_.count("BufferResponse"), buffered);
    unblock();
    testing::settle(io_);
    // Once the stream opens, the 200 held replies and the 10 later ones all come out; none was
    // dropped while waiting.
    EXPECT_EQ(written_ids().size(), 210u);
}

}  // namespace
}  // namespace quilmet::ipc
