/*
 * Connects code that polls a ByteStream with a test acting on another thread, through one Far
 * object guarded by its mutex. A poll either finishes at once or leaves its waiter in Far and
 * returns nullopt. The Far methods that change readiness then take that waiter out and wake it,
 * and the woken side must poll again. The test keeps its own share of Far, so it can still look at
 * it once the stream is gone.
 */
#pragma once
// A byte stream whose far side the test plays: it queues bytes to be read, ends or fails the
// input, limits how much the stream takes, fails writes, and shows every byte written. Waiters
// are woken as a socket's readiness would wake them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quilmet/ipc/request_channel.hpp"

namespace quilmet::ipc::test {

class ScriptedStream final : public ByteStream {
  public:
    // One waiter is held for each direction, so a later poll that has to wait replaces the earlier
    // waiter.
    struct Far {
        std::mutex mutex;
        std::deque<std::uint8_t> inbound;
        bool input_ended = false;
        std::optional<IoError> read_error;
        std::vector<std::uint8_t> written;
        // The maximum value means no limit and is not counted down by writes.
        std::size_t write_room = std::numeric_limits<std::size_t>::max();
        std::optional<IoError> write_error;
        std::size_t write_calls = 0;  // calls that took bytes
        bool dropped = false;
        WaiterPtr reader;
        WaiterPtr writer;

        // The waiter is moved out under the lock but woken after it is released, because a wake
        // that polled again on this thread would block on the mutex it already holds. The move
        // also empties the slot, so one wait gets one wake. The other methods that wake follow the
        // same pattern.
        void push(std::span<const std::uint8_t> bytes) {
            WaiterPtr w;
            {
                std::lock_guard lock(mutex);
                inbound.insert(inbound.end(), bytes.begin(), bytes.end());
                w = std::move(reader);
            }
            if (w) w->wake();
        }
        void end_input() {
            WaiterPtr w;
            {
                std::lock_guard lock(mutex);
                // Bytes already queued are still delivered before the end is seen.
                input_ended = true;
                w = std::move(reader);
            }
            if (w) w->wake();
        }
        void fail_reads(IoError error) {
            WaiterPtr w;
            {
                std::lock_guard lock(mutex);
                // The error stays set, so reads keep failing once the queue is empty.
                read_error = std::move(error);
                w = std::move(reader);
            }
            if (w) w->wake();
        }
        void set_write_room(std::size_t bytes) {
            WaiterPtr w;
            {
                std::lock_guard lock(mutex);
                // Replaces the room that was left instead of adding to it.
                write_room = bytes;
                w = std::move(writer);
            }
            if (w) w->wake();
        }
        void fail_writes(IoError error) {
            WaiterPtr w;
            {
                std::lock_guard lock(mutex);
                write_error = std::move(error);
                w = std::move(writer);
            }
            if (w) w->wake();
        }
        std::vector<std::uint8_t> take_written() {
            std::lock_guard lock(mutex);
            // Leaves the buffer empty, so each call returns what was written since the one before.
            return std::exchange(written, {});
        }
        bool is_dropped() {
            std::lock_guard lock(mutex);
            return dropped;
        }
    };

    explicit ScriptedStream(std::shared_ptr<Far> far) : far_(std::move(far)) {}
    // Dropping the waiters means a later push or failure finds nobody to wake.
    ~ScriptedStream() override {
        std::lock_guard lock(far_->mutex);
        far_->dropped = true;
        far_->reader.reset();
        far_->writer.reset();
    }

    std::optional<Result<std::size_t, IoError>> poll_read(std::span<std::uint8_t> into,
                                                          const WaiterPtr& waiter) override {
        std::lock_guard lock(far_->mutex);
        // Queued bytes come before an error, and an error before the end of input, whatever order
        // the test set them in.
        if (!far_->inbound.empty()) {
            const std::size_t n = std::min(into.size(), far_->inbound.size());
            std::copy_n(far_->inbound.begin(), n, into.begin());
            far_->inbound.erase(far_->inbound.begin(),
                                far_->inbound.begin() + static_cast<std::ptrdiff_t>(n));
            return Result<std::size_t, IoError>(n);
        }
        if (far_->read_error) return Result<std::size_t, IoError>(err(*far_->read_error));
        // A successful read of zero bytes is how the end of input is reported.
        if (far_->input_ended) return Result<std::size_t, IoError>(std::size_t{0});
        // Stored under the same lock as the checks above, so a push cannot slip in between them
        // and leave the reader asleep.
        far_->reader = waiter;
        return std::nullopt;
    }

    std::optional<Result<std::size_t, IoError>> poll_write(std::span<const std::uint8_t> bytes,
                                                           const WaiterPtr& waiter) override {
        std::lock_guard lock(far_->mutex);
        // A write error wins even while there is room.
        if (far_->write_error) return Result<std::size_t, IoError>(err(*far_->write_error));
        if (far_->write_room == 0) {
            far_->writer = waiter;
            return std::nullopt;
        }
        // Writes may be short: with room for 10, a write of 25 takes 10 and the next one waits
        // until set_write_room gives more.
        const std::size_t n = std::min(bytes.size(), far_->write_room);
        if (far_->write_room != std::numeric_limits<std::size_t>::max()) far_->write_room -= n;
        far_->written.insert(far_->written.end(), bytes.begin(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(n));
        ++far_->write_calls;
        return Result<std::size_t, IoError>(n);
    }

    std::optional<Result<void, IoError>> poll_flush(const WaiterPtr&) override {
        // Writes land in `written` directly, so nothing is left to flush.
        return Result<void, IoError>();
    }

  private:
    std::shared_ptr<Far> far_;
};

}  // namespace quilmet::ipc::test
