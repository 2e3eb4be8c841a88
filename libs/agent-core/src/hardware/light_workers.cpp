/*
 * Applies light settings to devices from one dedicated thread per route, so that a submitter
 * queues its write and does not wait for the device. A submission finds or creates the route's
 * registry entry, raises the counter that entry shares with its worker, and sends the write
 * stamped with the new value. The worker drains its queue, keeps the write with the highest stamp
 * and applies it only while that stamp still equals the counter. Cancelling raises the same
 * counter without sending anything, which turns writes already queued stale. The registry lock
 * guards the map, while the counter is atomic because workers read it without that lock.
 */
#include "quilmet/agent-core/hardware/light_workers.hpp"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "quilmet/agent-core/hardware/light_commands.hpp"
#include "quilmet/runtime/io_context.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent_core::hardware {

namespace {

using core::hid::DeviceRoute;

std::string temperature_text(const std::optional<std::uint16_t>& kelvin) {
    return kelvin ? fmt::format("Some({})", *kelvin) : std::string("None");
}

// Runs the apply on the worker's runtime to its end; the runtime is reused for the next write.
Result<bool, core::CoreError> block_on_apply(asio::io_context& io, const DeviceRoute& route, const LightWrite& write,
                                             const LightGeneration& counter) {
    // The coroutine and its completion handler fill these locals by reference, which works because
    // run() below holds this frame until they are done.
    std::optional<Result<bool, core::CoreError>> outcome;
    std::exception_ptr failure;
    auto apply = [&]() -> asio::awaitable<void> {
        auto op = apply_raw_litra_command(write.context, route, write.settings, write.capabilities, counter,
                                          write.generation);
        outcome.emplace(co_await std::move(op));
    };
    asio::co_spawn(io, apply, [&](std::exception_ptr e) { failure = e; });
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // Restarting it clears that state, so the second and later writes execute too.
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    // Reached when run() came back with neither a result nor an exception, so the apply did not
    // get to its end.
    if (!outcome) return err(core::CoreError(core::CoreError::AgentUnavailable{}));
    return std::move(*outcome);
}

}  // namespace

// Swaps each ':' for '-', so a route text "a:b" gives the prefix followed by "a-b".
std::string light_worker_thread_name(std::string_view route_text) {
    std::string name(kLightWorkerThreadPrefix);
    for (const char c : route_text) name.push_back(c == ':' ? '-' : c);
    return name;
}

// Turns the std::system_error of a failed start into text, which lets submit log it and go on
// without a registry entry.
Result<void, std::string> spawn_light_worker_thread(std::string name, std::function<void()> body) {
    try {
        runtime::spawn_detached_thread(std::move(name), std::move(body),
                                       runtime::ThreadOptions{.stack_size = kLightWorkerStackSize});
    } catch (const std::system_error& e) {
        return err(e.code().message());
    }
    return ok;
}

Result<std::unique_ptr<asio::io_context>, std::string> build_light_runtime() {
    return runtime::new_io_context();
}

// The registry's write lock spans lookup, thread start and insertion, so two submitters for the
// same new route cannot start two workers. Logging and sending wait until the lock is released.
void LightWorkers::submit(const HardwareContext& context, std::optional<DeviceRoute> route,
                          const core::config::LightSettings& settings,
                          const core::config::LightCapabilities& capabilities) {
    if (!route) {
        log::debug(kLightTarget, "no target device — light write skipped");
        return;
    }
    // Must be taken before the route is moved into the worker's closure; it is both the registry
    // key and the route named in the logs.
    const std::string text = core::hid::fmt_device_route(*route);
    std::optional<runtime::UnboundedSender<LightWrite>> sender;
    LightGeneration counter;
    std::optional<std::string> spawn_error;
    bool poisoned = false;
    {
        auto entries = entries_.write();
        if (entries_.is_poisoned()) {
            poisoned = true;
        } else if (auto entry = device::find_light_lock_entry(*entries, text); !entry.vacant()) {
            sender.emplace(entry.occupied().sender);
            counter = entry.occupied().generation;
        } else {
            auto queue = runtime::unbounded_channel<LightWrite>();
            runtime::UnboundedSender<LightWrite>& tx = queue.first;
            // Starts at 0, so the first submission to a new worker carries stamp 1.
            auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
            auto started = options_.spawn(
                light_worker_thread_name(text),
                [rx = std::move(queue.second), route = std::move(*route), generation,
                 make_runtime = options_.make_runtime]() mutable {
                    light_worker_thread_main(std::move(route), std::move(rx), std::move(generation), make_runtime);
                });
            // A failed start inserts nothing, so the next submission for this route tries to start
            // a thread again.
            if (!started) {
                spawn_error = std::move(started).error();
            } else {
                // The entry copies the sender first; the original is moved out for this submission
                // right after, so these two steps cannot change places.
                entry.or_insert_with([&] { return LightWorkerEntry{tx, generation}; });
                sender.emplace(std::move(tx));
                counter = std::move(generation);
            }
        }
    }
    if (poisoned) {
        log::warn(kLightTarget, "light worker registry poisoned — write skipped", {{"route", text}});
        return;
    }
    if (spawn_error) {
        log::warn(kLightTarget, "could not spawn light worker", {{"route", text}, {"error", *spawn_error}});
        return;
    }

    // fetch_add returns the old value, hence the + 1: a counter at 4 becomes 5 and this write is
    // stamped 5. From here on lower stamps are stale to the worker, even if they are sent later.
    const std::uint64_t stamp = counter->fetch_add(1, std::memory_order_acq_rel) + 1;
    {
        // A refused write comes back inside the error and goes, with its context handles, here.
        auto sent = sender->send(LightWrite{stamp, context, capabilities, settings});
        if (sent) return;
    }
    log::warn(kLightTarget, "light re-apply worker stopped", {{"route", text}});
    // A refused send means the worker has stopped, for instance because its runtime could not be
    // built. With the entry gone, the next submission starts a new worker; this write itself is
    // not retried.
    auto entries = entries_.write();
    if (entries_.is_poisoned()) return;
    auto found = entries->find(text);
    // Only this submission's own entry, and only while nothing has moved its counter on.
    if (found != entries->end() && found->second.generation == counter &&
        counter->load(std::memory_order_acquire) == stamp) {
        entries->erase(found);
    }
}

// Makes queued writes stale by moving the counter past them: with stamp 3 waiting, the counter
// goes to 4 and the worker skips it. A route without an entry has nothing to cancel and gets none.
void LightWorkers::cancel(const DeviceRoute& route) {
    const std::string text = core::hid::fmt_device_route(route);
    {
        auto entries = entries_.write();
        if (!entries_.is_poisoned()) {
            auto found = entries->find(text);
            if (found != entries->end()) found->second.generation->fetch_add(1, std::memory_order_acq_rel);
            return;
        }
    }
    log::warn(kLightTarget, "light worker registry poisoned — cannot cancel stale write", {{"route", text}});
}

// Gives the counter's current value, which cancellations raise as well as submissions, or nullopt
// for a route without an entry.
std::optional<std::uint64_t> LightWorkers::generation(const DeviceRoute& route) const {
    auto entries = entries_.read();
    auto found = entries->find(core::hid::fmt_device_route(route));
    if (found == entries->end()) return std::nullopt;
    return found->second.generation->load(std::memory_order_acquire);
}

LightWorkers& light_workers() {
    // A function-local static is initialised once even when several threads arrive first together,
    // so they all share this registry.
    static auto* registry = new LightWorkers();  // lives as long as the process
    return *registry;
}

void submit_light_write(const HardwareContext& context, std::optional<DeviceRoute> route,
                        const core::config::LightSettings& settings,
                        const core::config::LightCapabilities& capabilities) {
    light_workers().submit(context, std::move(route), settings, capabilities);
}

void cancel_pending_light_write(const DeviceRoute& route) { light_workers().cancel(route); }

void light_worker_thread_main(DeviceRoute route, runtime::Receiver<LightWrite> queue, LightGeneration counter,
                              const LightRuntimeFactory& make_runtime) {
    run_light_worker(std::move(route), std::move(queue), std::move(counter), make_runtime);
}

// Serves one route until the queue yields nothing more. If the runtime cannot be built it returns
// early and gives up its receiver, and submit then deals with the refused send.
void run_light_worker(DeviceRoute route, runtime::Receiver<LightWrite> queue, LightGeneration counter,
                      const LightRuntimeFactory& make_runtime) {
    const std::string text = core::hid::fmt_device_route(route);
    auto runtime = make_runtime();
    if (!runtime) {
        log::warn(kLightTarget, "light worker runtime init failed", {{"route", text}, {"error", runtime.error()}});
        return;
    }
    asio::io_context& io = **runtime;
    for (;;) {
        std::optional<LightWrite> held = queue.recv();
        if (!held) return;
        // Two submitters can send out of stamp order; the highest stamp is the one that can still
        // be current, so keep that one rather than the last taken.
        for (auto next = queue.try_recv(); next; next = queue.try_recv()) {
            // With stamps 3, 5 and 4 waiting, 5 replaces 3 and 4 is dropped, so one device write
            // stands for all three.
            if (next->generation >= held->generation) held = std::move(*next);
        }
        // The counter is raised before the send, so it can be ahead of the queue. Holding 5 while
        // it reads 6 means a cancellation or a newer write; the latter is picked up by a later
        // recv().
        if (counter->load(std::memory_order_acquire) != held->generation) {
            log::debug(kLightTarget, "skipping superseded light re-apply", {{"route", text}});
            continue;
        }
        // The gate is read for each write just before the device is touched. A write that meets a
        // suspended gate is dropped, not queued again.
        if (const runtime::DeviceIoGateReceiver gate = held->context.device_io; !runtime::device_io_resumed_now(gate)) {
            log::debug(kLightTarget, "host device I/O suspended — light re-apply skipped", {{"route", text}});
            continue;
        }
        // The counter goes along with the stamp so that a change after the check above can still
        // be noticed; a false outcome is logged as canceled, not as a failure.
        auto outcome = block_on_apply(io, route, *held, counter);
        if (!outcome) {
            log::warn(kLightTarget, "light settings re-apply failed",
                      {{"route", text}, {"error", fmt::format("{:?}", outcome.error())}});
        } else if (*outcome) {
            const auto& s = held->settings;
            log::info(kLightTarget, "light re-apply completed",
                      {{"route", text},
                       {"enabled", s.enabled},
                       {"brightness", unsigned{s.brightness_percent}},
                       {"temperature", temperature_text(s.temperature_kelvin)}});
        } else {
            log::debug(kLightTarget, "skipping canceled light re-apply", {{"route", text}});
        }
    }
}

}  // namespace quilmet::agent_core::hardware
