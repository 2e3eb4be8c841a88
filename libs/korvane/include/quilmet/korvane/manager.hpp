#pragma once
// The HID manager: sees every HID device of every vendor, remembers the registry entry id of each
// matched device, and broadcasts arrivals and removals to any number of watchers. All its
// callbacks run on the serial HID queue "korvane".

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quilmet/korvane/registry_entry_id.hpp"
#include "quilmet/korvane/ring.hpp"
#include "quilmet/platform/dispatch.hpp"
#include "quilmet/platform/hid.hpp"
#include "quilmet/runtime/async_poll.hpp"

namespace quilmet::korvane {

inline constexpr std::string_view kManagerTarget = "korvane::backend::iohidmanager";
inline constexpr std::size_t kHotplugQueueCapacity = 64;

// The process-wide serial queue labelled "korvane" (created on first use, never released).
std::shared_ptr<platform::DispatchQueue> hid_queue();

// Runs one callback of the HID queue, catching what it throws; while it runs, on_hid_queue()
// answers true on its thread.
void run_hid_queue_callback(const std::function<void()>& callback);
bool on_hid_queue();

enum class HotplugKind : std::uint8_t { Connected = 0, Disconnected = 1 };

struct HotplugEvent {
    HotplugKind kind = HotplugKind::Connected;
    RegistryEntryId id;
    friend bool operator==(const HotplugEvent&, const HotplugEvent&) = default;
};

// One watcher's backlog: drops its oldest event when 64 are waiting.
struct WatcherQueue {
    BoundedRing<HotplugEvent> events{kHotplugQueueCapacity};
    runtime::AtomicWaker waker;
};

// Lives at a fixed address for as long as the platform may call back into it.
struct ManagerContext {
    std::mutex device_map_mutex;
    std::unordered_map<platform::HidDeviceRef, RegistryEntryId> device_map;
    std::atomic<std::uint64_t> next_watcher_id{0};
    std::mutex watchers_mutex;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<WatcherQueue>>> watchers;

    void broadcast(HotplugEvent event);
};

class HidManager;

// An endless stream of hot-plug events; dropping it unregisters the watcher.
class HotplugStream {
public:
    HotplugStream(HotplugStream&& other) noexcept = default;
    HotplugStream& operator=(HotplugStream&& other) noexcept;
    HotplugStream(const HotplugStream&) = delete;
    HotplugStream& operator=(const HotplugStream&) = delete;
    ~HotplugStream();

    std::uint64_t watcher_id() const { return id_; }
    // Registers `waker`, then yields the oldest event, or nothing when the queue is empty.
    std::optional<HotplugEvent> poll_next(runtime::Waker waker);
    std::optional<HotplugEvent> try_next();
    // Waits for the next event; nothing only when the wait was cancelled. Never ends otherwise.
    asio::awaitable<std::optional<HotplugEvent>> next();

private:
    friend class HidManager;
    HotplugStream(std::shared_ptr<WatcherQueue> queue, std::shared_ptr<HidManager> manager, std::uint64_t id)
        : queue_(std::move(queue)), manager_(std::move(manager)), id_(id) {}
    void unregister();

    std::shared_ptr<WatcherQueue> queue_;
    std::shared_ptr<HidManager> manager_;
    std::uint64_t id_ = 0;
};

class HidManager : public std::enable_shared_from_this<HidManager> {
public:
    // Creates and activates a manager on `queue` (tests use their own platform and queue).
    static std::shared_ptr<HidManager> create(std::shared_ptr<platform::Hid> hid,
                                              std::shared_ptr<platform::DispatchQueue> queue);
    // The process-wide manager over the installed platform, created on first use, never released.
    static std::shared_ptr<HidManager> shared();

    // Cancels, waits for the cancel handler on the queue, then frees the context and the
    // manager. Must not run on the queue itself.
    ~HidManager();
    HidManager(const HidManager&) = delete;
    HidManager& operator=(const HidManager&) = delete;

    HotplugStream watch_hid_devices();
    // The current device set, in the set's own order; nothing when the manager has none.
    std::optional<std::vector<platform::HidDeviceRef>> copy_devices();

    platform::Hid& hid() const { return *hid_; }
    const std::shared_ptr<platform::Hid>& hid_ptr() const { return hid_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    std::size_t watcher_count();

private:
    friend class HotplugStream;
    HidManager(std::shared_ptr<platform::Hid> hid, std::shared_ptr<platform::DispatchQueue> queue);
    void unregister(std::uint64_t id);

    std::shared_ptr<platform::Hid> hid_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    platform::HidManagerRef ref_ = 0;
    std::unique_ptr<ManagerContext> context_;
};

}  // namespace quilmet::korvane

template <>
struct fmt::formatter<quilmet::korvane::HotplugKind> {
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        return it;
    }
    template <class Ctx>
    auto format(quilmet::korvane::HotplugKind v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", v == quilmet::korvane::HotplugKind::Connected ? "Connected" : "Disconnected");
    }
};
