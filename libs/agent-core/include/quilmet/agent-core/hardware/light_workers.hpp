#pragma once
// Light workers: each light gets one long-lived thread "quilmet-light-{route text}" fed through a
// queue of its own, so re-applying a light's settings never runs on the caller's thread. A
// per-device generation counter makes the newest submission win: a write whose stamp is no longer
// the counter's value has been overtaken or cancelled and is dropped without device I/O.

#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/config/lighting.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/lock_entry.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/result.hpp"
#include "quilmet/runtime/rw_cell.hpp"

namespace quilmet::agent_core::hardware {

inline constexpr std::string_view kLightTarget = "quilmet_agent_core::hardware::light";
inline constexpr std::string_view kLightWorkerThreadPrefix = "quilmet-light-";
inline constexpr std::size_t kLightWorkerStackSize = 2 * 1024 * 1024;

// A device's generation counter: 0 when its entry is made, raised by every submission and
// cancellation, never lowered.
using LightGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

// One write handed to a device's worker. The route is not part of it: the worker has its own.
struct LightWrite {
    std::uint64_t generation = 0;  // the counter right after this submission's increment
    HardwareContext context;       // a clone of the submitter's
    core::config::LightCapabilities capabilities;
    core::config::LightSettings settings;
};

struct LightWorkerEntry {
    runtime::UnboundedSender<LightWrite> sender;
    LightGeneration generation;
};

// "quilmet-light-" and the route text with every ':' turned into '-'. The operating system keeps
// only the first 15 bytes; the full name stays the runtime's thread name.
std::string light_worker_thread_name(std::string_view route_text);

// Starts a detached thread with that name running `body`; the platform's error text when it
// cannot (the body is then dropped unrun).
using LightWorkerSpawner = std::function<Result<void, std::string>(std::string name, std::function<void()> body)>;
// The default: a 2 MiB stack.
Result<void, std::string> spawn_light_worker_thread(std::string name, std::function<void()> body);

// The worker's single-threaded runtime, built once per worker; the error's text when it cannot be.
using LightRuntimeFactory = std::function<Result<std::unique_ptr<asio::io_context>, std::string>()>;
Result<std::unique_ptr<asio::io_context>, std::string> build_light_runtime();

struct LightWorkerOptions {
    LightWorkerSpawner spawn = spawn_light_worker_thread;
    LightRuntimeFactory make_runtime = build_light_runtime;
};

// Route text -> worker entry. An entry is made by a route's first submission and removed only
// after its worker has gone (a failed send). The map is poisoned when an exception leaves a
// write section; from then on submissions and cancellations warn and do nothing.
class LightWorkers {
public:
    LightWorkers() = default;
    explicit LightWorkers(LightWorkerOptions options) : options_(std::move(options)) {}

    void submit(const HardwareContext& context, std::optional<core::hid::DeviceRoute> route,
                const core::config::LightSettings& settings, const core::config::LightCapabilities& capabilities);
    void cancel(const core::hid::DeviceRoute& route);

    // The device's counter now, when it has an entry.
    std::optional<std::uint64_t> generation(const core::hid::DeviceRoute& route) const;
    runtime::RwCell<device::LockMap<LightWorkerEntry>>& entries() { return entries_; }

private:
    LightWorkerOptions options_;
    runtime::RwCell<device::LockMap<LightWorkerEntry>> entries_;
};

// The process-wide registry, made on first use and never destroyed.
LightWorkers& light_workers();

// Queues the settings for the device's worker, starting the worker on the device's first
// submission. Never waits for device I/O; an absent route is logged and skipped.
void submit_light_write(const HardwareContext& context, std::optional<core::hid::DeviceRoute> route,
                        const core::config::LightSettings& settings,
                        const core::config::LightCapabilities& capabilities);

// Makes every write already submitted for the device stale; queues nothing and never makes an
// entry or a worker.
void cancel_pending_light_write(const core::hid::DeviceRoute& route);

// The worker thread's entry: run_light_worker with the given runtime factory.
void light_worker_thread_main(core::hid::DeviceRoute route, runtime::Receiver<LightWrite> queue,
                              LightGeneration counter, const LightRuntimeFactory& make_runtime);

// The worker's loop: wait, fold every queued write into the one with the highest stamp, drop it
// when overtaken or while device I/O is suspended, else apply it and log the outcome. Returns
// when the runtime cannot be built or the queue is closed.
void run_light_worker(core::hid::DeviceRoute route, runtime::Receiver<LightWrite> queue, LightGeneration counter,
                      const LightRuntimeFactory& make_runtime = build_light_runtime);

}  // namespace quilmet::agent_core::hardware
