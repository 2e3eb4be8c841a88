#pragma once
// Lighting transactions: each keyboard colour change runs on a detached thread "quilmet-rgb" with
// its own single-threaded runtime. Transactions of one route text are serialised by that route's
// lighting lock, in the order they asked for it; nothing is merged or skipped.
//
// The body of a transaction (the hardware context's colour write, which takes the lock, the
// receiver lease and the guard, and runs write_keyboard_colour_chain) sits above this library and
// is handed in as a callable holding the context's handles.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quilmet/core/config/lighting.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/lock_entry.hpp"
#include "quilmet/device/write/lighting.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/fifo_lock.hpp"

namespace quilmet::device::write {

inline constexpr std::string_view kLightingWorkerThreadName = "quilmet-rgb";
// How long a waiter waits for a transaction's outcome.
inline constexpr runtime::Duration kLightingResultWait = std::chrono::seconds(5);

// The colour sent for a setting: 0/0/0 when disabled; otherwise c * brightness / 100 while that
// product fits (below 25,600), else c.
LightingColour scaled_lighting_colour(const core::config::Lighting& lighting);

using LightingOutcome = WriteResult<void>;

struct LightingTransactionRequest {
    core::hid::DeviceRoute route;
    std::uint8_t path = 0;  // the whole chain
    LightingColour colour;
    core::hid::DeviceRoute log_route;  // for the outcome's log line
    std::shared_ptr<runtime::FifoLock> lighting_lock;
    LightingCancelFlag cancel;
    runtime::OneshotSender<LightingOutcome> result;
};

// The transaction's colour write, run to completion on the worker's runtime.
using LightingTransactionBody = std::function<asio::awaitable<LightingOutcome>(const LightingTransactionRequest&)>;

class LightingTransactionHandle;

// Lets the transaction run on with nobody waiting and nothing cancelled.
void detach_lighting_transaction(LightingTransactionHandle handle);

// The outcome within 5 s: RequestTimedOut { Lighting } when the time passes first (the
// transaction is then cancelled), AgentUnavailable when it ended without one.
asio::awaitable<LightingOutcome> wait_lighting_result(LightingTransactionHandle handle,
                                                      const runtime::Clock& clock = runtime::real_clock());

// The same wait for a transaction that runs on whatever happens to the waiter: past the 5 s it is
// RequestTimedOut { Lighting } and the transaction finishes unwatched, its outcome discarded.
asio::awaitable<LightingOutcome> wait_lighting_result_detached(
    LightingTransactionHandle handle, const runtime::Clock& clock = runtime::real_clock());

// What the starter keeps. Dropping it without detaching sets the cancel flag.
class LightingTransactionHandle {
public:
    LightingTransactionHandle(LightingCancelFlag cancel, runtime::OneshotReceiver<LightingOutcome> outcome)
        : cancel_(std::move(cancel)), outcome_(std::move(outcome)) {}
    LightingTransactionHandle(LightingTransactionHandle&&) noexcept = default;
    LightingTransactionHandle& operator=(LightingTransactionHandle&&) = delete;
    ~LightingTransactionHandle() {
        if (cancel_) cancel_->store(true, std::memory_order_seq_cst);
    }

    const LightingCancelFlag& cancel_flag() const { return cancel_; }

private:
    friend void detach_lighting_transaction(LightingTransactionHandle handle);
    friend asio::awaitable<LightingOutcome> wait_lighting_result(LightingTransactionHandle handle,
                                                                 const runtime::Clock& clock);
    friend asio::awaitable<LightingOutcome> wait_lighting_result_detached(LightingTransactionHandle handle,
                                                                          const runtime::Clock& clock);
    LightingCancelFlag cancel_;
    runtime::OneshotReceiver<LightingOutcome> outcome_;
};

// Route text -> that route's lighting lock. Entries are added and never removed. A std::mutex
// does not poison: an exception while it is held leaves the map as it was and usable.
class RgbLightingLockRegistry {
public:
    std::shared_ptr<runtime::FifoLock> lock_for(const core::hid::DeviceRoute& route);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    LockMap<std::shared_ptr<runtime::FifoLock>> locks_;
};

// The process-wide registry, made on first use.
RgbLightingLockRegistry& rgb_lighting_lock_registry();

// Starts a thread named `name` that runs `body` and is never joined; the operating system's error
// text when it cannot.
using LightingThreadStarter = std::function<Result<void, std::string>(std::string name, std::function<void()> body)>;
Result<void, std::string> start_detached_thread(std::string name, std::function<void()> body);

// Works out the colour, takes the route's lock from the registry and starts the worker. A thread
// that cannot start is Hid("could not start lighting worker: {}") and nothing runs.
WriteResult<LightingTransactionHandle> start_rgb_lighting_worker(
    core::hid::DeviceRoute route, const core::config::Lighting& lighting, LightingTransactionBody body,
    const LightingThreadStarter& start = start_detached_thread);

// The worker thread's body: the runtime (RuntimeInit when it cannot be built), the transaction,
// its log line, then the outcome to the waiter, if any.
void run_lighting_transaction(LightingTransactionRequest request, const LightingTransactionBody& body);

}  // namespace quilmet::device::write
