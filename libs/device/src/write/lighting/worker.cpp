/*
 * Runs one lighting write on a thread of its own and brings its outcome back to a coroutine
 * through a one-shot channel. Starting a worker works out the colour, looks up the lock shared by
 * that route, and packs both into a request with a cancel flag and the sending end; the caller
 * gets a handle with the same flag and the receiving end. The worker thread drives the body on a
 * private io_context, logs the result and sends it. The caller then waits with the handle, with or
 * without cancelling at the deadline, or detaches it. The route lock is looked up here but not
 * taken; it travels to the body inside the request.
 */
#include "quilmet/device/write/lighting/worker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/runtime/io_context.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::device::write {

namespace {

constexpr std::string_view kLogTarget = "quilmet_hid::lighting";

// Brightness is a percentage: 200 at 50 gives 10000 / 100 = 100. A product of 25600 or more would
// give a quotient above 255 and wrap in eight bits, so the channel is then returned unscaled: 200
// at 128 stays 200.
std::uint8_t scale(std::uint8_t c, std::uint8_t brightness) {
    const unsigned p = unsigned{c} * brightness;
    return p < 25'600 ? static_cast<std::uint8_t>(p / 100) : c;
}

asio::awaitable<std::optional<LightingOutcome>> receive(runtime::OneshotReceiver<LightingOutcome>& outcome) {
    // as_tuple delivers a receive error as a value in ec, so a sender that went away becomes
    // nullopt here and not an exception in the waiting coroutine.
    auto [ec, value] = co_await outcome.async_recv(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !value) co_return std::nullopt;
    co_return std::move(*value);
}

// The body on a runtime of its own; RuntimeInit when the runtime cannot be had.
LightingOutcome run_body(const LightingTransactionRequest& request, const LightingTransactionBody& body) {
    auto made = runtime::new_io_context();
    if (!made) return err(core::CoreError(core::CoreError::RuntimeInit{std::move(made).error()}));
    std::unique_ptr<asio::io_context> ctx = std::move(made).value();
    std::optional<LightingOutcome> outcome;
    // The coroutine refers to request, body and outcome by reference. That holds because run()
    // below blocks this frame until the context has no work left.
    asio::co_spawn(
        *ctx,
        [&]() -> asio::awaitable<void> {
            auto result = co_await body(request);
            outcome.emplace(std::move(result));
        },
        [](std::exception_ptr e) {
            // Carries an exception of the body out of ctx->run(). Ignored here, it would look like
            // a body that ended without an outcome.
            if (e) std::rethrow_exception(e);
        });
    ctx->run();
    // Destroys coroutine frames still held by the context while the locals they refer to exist.
    // Left to scope exit, outcome would go first, as it is declared after ctx.
    ctx.reset();
    if (!outcome) return err(core::CoreError(core::CoreError::AgentUnavailable{}));
    return std::move(*outcome);
}

}  // namespace

LightingColour scaled_lighting_colour(const core::config::Lighting& lighting) {
    // Disabled lighting still yields a colour to write, the value-initialised one, whatever the
    // stored colour and brightness are.
    if (!lighting.enabled) return LightingColour{};
    const auto& c = lighting.color;
    return LightingColour{scale(c.red, lighting.brightness), scale(c.green, lighting.brightness),
                          scale(c.blue, lighting.brightness)};
}

// With cancel_ empty, the end of the handle has no flag to set, so the transaction runs on
// although nobody receives its outcome.
void detach_lighting_transaction(LightingTransactionHandle handle) { handle.cancel_.reset(); }

asio::awaitable<LightingOutcome> wait_lighting_result(LightingTransactionHandle handle, const runtime::Clock& clock) {
    const runtime::Instant deadline = clock.now() + kLightingResultWait;
    // The result has three layers: an empty outer optional means the deadline passed, an empty
    // inner one means the sender went without a value, and the innermost is the transaction's own
    // outcome. receive refers to handle.outcome_, which stays in this coroutine's frame during the
    // wait.
    auto outcome = co_await hidpp::with_deadline_write_first(clock, deadline, receive(handle.outcome_));
    // The handle goes at the end of this scope and sets the cancel flag: after the deadline it
    // stops the transaction at its next check, otherwise it changes nothing.
    if (!outcome) co_return err(core::CoreError(core::CoreError::RequestTimedOut{core::HidppOperation::Lighting}));
    if (!*outcome) co_return err(core::CoreError(core::CoreError::AgentUnavailable{}));
    co_return std::move(**outcome);
}

asio::awaitable<LightingOutcome> wait_lighting_result_detached(LightingTransactionHandle handle,
                                                               const runtime::Clock& clock) {
    handle.cancel_.reset();  // the handle's end no longer stops the transaction
    auto wait = wait_lighting_result(std::move(handle), clock);
    co_return co_await std::move(wait);
}

// Routes with the same text share one FifoLock. mutex_ guards the map for the lookup alone and is
// not held during a transaction, so a slow device does not hold up lookups for other routes.
std::shared_ptr<runtime::FifoLock> RgbLightingLockRegistry::lock_for(const core::hid::DeviceRoute& route) {
    std::string key = core::hid::fmt_device_route(route);
    std::lock_guard lock(mutex_);
    return find_light_lock_entry(locks_, std::move(key)).or_insert_with([] {
        return std::make_shared<runtime::FifoLock>();
    });
}

std::size_t RgbLightingLockRegistry::size() const {
    std::lock_guard lock(mutex_);
    return locks_.size();
}

RgbLightingLockRegistry& rgb_lighting_lock_registry() {
    // The registry is never deleted, so no destructor runs at exit under a detached worker. The
    // language makes the first initialisation thread-safe.
    static auto* registry = new RgbLightingLockRegistry();  // lives as long as the process
    return *registry;
}

// A thread that cannot be created comes back as the system's message text. Nobody can join the
// detached thread, so body has to own or share whatever it uses.
Result<void, std::string> start_detached_thread(std::string name, std::function<void()> body) {
    try {
        runtime::spawn_thread(std::move(name), std::move(body)).detach();
    } catch (const std::system_error& e) {
        return err(e.code().message());
    }
    return ok;
}

WriteResult<LightingTransactionHandle> start_rgb_lighting_worker(core::hid::DeviceRoute route,
                                                                 const core::config::Lighting& lighting,
                                                                 LightingTransactionBody body,
                                                                 const LightingThreadStarter& start) {
    const LightingColour colour = scaled_lighting_colour(lighting);
    auto lock = rgb_lighting_lock_registry().lock_for(route);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = runtime::oneshot<LightingOutcome>();
    // Copied before route is moved into the request; run_lighting_transaction formats this copy
    // once the body is done.
    core::hid::DeviceRoute log_route = route;
    // A std::function, as start_detached_thread takes, needs a copyable callable. The shared_ptr
    // makes the capture copyable whatever the request holds, and cancel is copied because the
    // handle needs the same flag.
    auto request = std::make_shared<LightingTransactionRequest>(LightingTransactionRequest{
        std::move(route), 0, colour, std::move(log_route), std::move(lock), cancel, std::move(sender)});
    auto started = start(std::string(kLightingWorkerThreadName),
                         [request, body = std::move(body)]() mutable {
                             // Moves the request out, so this callable is meant to be called once.
                             run_lighting_transaction(std::move(*request), body);
                         });
    if (!started) {
        // The request (and with it the sender) went with the failed start; the handle is not
        // made, so nothing is cancelled and no outcome comes.
        return err(core::CoreError(core::CoreError::Hid{fmt::format("could not start lighting worker: {}", started.error())}));
    }
    return LightingTransactionHandle(std::move(cancel), std::move(receiver));
}

// The outcome is logged before it is moved into the channel, so the log entry is written before
// the waiter can wake. The result of the send is dropped, because a detached handle has no
// receiver left.
void run_lighting_transaction(LightingTransactionRequest request, const LightingTransactionBody& body) {
    LightingOutcome outcome = run_body(request, body);
    const std::string route = core::hid::fmt_device_route(request.log_route);
    if (outcome) {
        log::debug(kLogTarget, "lighting transaction completed", {{"route", route}});
    } else {
        log::warn(kLogTarget, "lighting transaction failed",
                  {{"route", route}, {"error", fmt::format("{:?}", outcome.error())}});
    }
    (void)std::move(request.result).send(std::move(outcome));
}

}  // namespace quilmet::device::write
