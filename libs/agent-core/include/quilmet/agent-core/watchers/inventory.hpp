#pragma once
// The inventory watcher: the thread "quilmet-inventory-watcher" that keeps the device inventory
// current. It reconciles (probe pass, standalone enumeration, merge) after hot-plug events,
// HID++ lifecycle events, resumed device I/O, rescan and confirmation requests and repair
// retries, lets bursts settle first, discards passes that end while device I/O is suspended,
// and otherwise rescans 30 s after its last pass.

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/device/channel/route.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/inventory/event_listener.hpp"
#include "quilmet/device/receiver_access.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/hid/probe_cache/cache.hpp"
#include "quilmet/hid/probe_cache/store.hpp"
#include "quilmet/korvane/manager.hpp"
#include "quilmet/runtime/atomic_waker.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent_core::watchers {

inline constexpr std::string_view kInventoryTarget = "quilmet_agent_core::watchers::inventory";
inline constexpr std::string_view kInventoryCacheTarget = "quilmet_device::inventory";
inline constexpr std::string_view kInventoryPersistTarget = "quilmet_device::inventory::persist";

using device::HidEventSource;
std::string_view hid_event_source_name(HidEventSource source);

// Why a reconciliation runs; only HidEvent carries a source.
struct ReconcileTrigger {
    enum class Kind : std::uint8_t {
        Initial,
        RepairRetry,
        HidEvent,
        Hotplug,
        SystemResume,
        SettingsConfirmation,
        RecoveryScan,
    };
    Kind kind = Kind::Initial;
    HidEventSource source = HidEventSource::ReceiverConnection;  // HidEvent only

    static ReconcileTrigger of(Kind kind) {
        return ReconcileTrigger{kind, HidEventSource::ReceiverConnection};
    }
    static ReconcileTrigger hid_event(HidEventSource source) {
        return ReconcileTrigger{Kind::HidEvent, source};
    }
    friend bool operator==(const ReconcileTrigger& a, const ReconcileTrigger& b) {
        return a.kind == b.kind && (a.kind != Kind::HidEvent || a.source == b.source);
    }
};

std::string debug_string(const ReconcileTrigger& trigger, const core::DebugSpec& spec);

// What the watcher publishes after a reconciliation. Standalone devices are in snapshot-key order.
struct InventorySnapshot {
    std::vector<core::hid::ReceiverInfo> receivers;
    std::vector<core::hid::StandaloneDevice> standalone;
    bool snapshot_flag = false;
    friend bool operator==(const InventorySnapshot&, const InventorySnapshot&) = default;
};

struct InventoryUpdate {
    struct Unavailable {
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    struct ReplaySettings {
        friend bool operator==(const ReplaySettings&, const ReplaySettings&) = default;
    };
    using Variant = std::variant<Unavailable, ReplaySettings, InventorySnapshot>;
    Variant value;
    friend bool operator==(const InventoryUpdate&, const InventoryUpdate&) = default;
};

// ---- standalone devices ----

struct RawSnapshotEntry {
    core::hid::StandaloneDevice device;
    std::uint8_t misses = 0;  // successful enumerations in a row that did not list it; at most 2
};

struct RawSnapshot {
    std::map<std::string, RawSnapshotEntry> entries;  // by snapshot key, byte-wise
    std::uint8_t unreconciled_failures = 0;           // saturating
    bool reconciled = false;
};

// "vvvv:pppp:uuuu:iiii:identity", the four ids in four lower-case hex digits.
std::string snapshot_key(const core::hid::StandaloneDevice& device);

using StandaloneResult = Result<std::vector<core::hid::StandaloneDevice>, device::RouteOpenError>;

// Merges one enumeration into `raw` (a missing device stays two enumerations, offline; a failed
// enumeration changes nothing) and assembles the snapshot.
InventorySnapshot reconcile_standalone_devices(RawSnapshot& raw,
                                               std::vector<core::hid::ReceiverInfo> receivers,
                                               StandaloneResult standalone, bool snapshot_flag);

// The lights unless two of one model are not told apart by distinct "serial:" identities.
StandaloneResult check_standalone_ambiguity(std::vector<core::hid::StandaloneDevice> lights);

// ---- the HID side, behind one seam ----

// A hot-plug watch as the loop polls it.
class HotplugWatch {
  public:
    virtual ~HotplugWatch() = default;
    // An event, or nullopt inside when the stream has ended; nothing (with `waker` registered)
    // while none is there.
    virtual std::optional<std::optional<korvane::HotplugEvent>> poll_next(runtime::Waker waker) = 0;
};

// The probe pass over the watcher's inventory state, and the backend's node list and hot-plug
// watch. Lives on the watcher thread.
class InventoryPorts {
  public:
    virtual ~InventoryPorts() = default;
    virtual asio::awaitable<Result<std::vector<core::hid::ReceiverInfo>, device::RouteOpenError>>
    probe_inventory() = 0;
    // Left by the last probe pass.
    virtual bool repair_requested() const = 0;
    virtual bool snapshot_flag() const = 0;
    // A node back after it left the bus got a fresh channel: its devices start over.
    virtual bool nodes_replugged() const { return false; }
    virtual asio::awaitable<Result<std::vector<hid::HidNodeInfo>, hid::NodeIoError>> enumerate_nodes() = 0;
    virtual Result<std::unique_ptr<HotplugWatch>, device::RouteOpenError> watch_hid_devices() = 0;
};

// What start-up puts into the inventory state the probe passes work on.
struct InventoryStateSetup {
    std::shared_ptr<hid::HidBackend> backend;
    std::shared_ptr<const hid::ProbeCacheStore> probe_cache;  // passes persist through it
    hid::ProbeCache warm_cache;
    std::optional<device::ReceiverAccess> receiver_access;
    std::optional<runtime::Sender<HidEventSource>> hid_events;
    // Where the passes publish each device's open channel; none: nothing is published.
    std::shared_ptr<device::ChannelRouteTable> route_table;
};

using InventoryPortsFactory = std::function<std::unique_ptr<InventoryPorts>(InventoryStateSetup)>;

struct InventoryDeps {
    std::shared_ptr<hid::HidBackend> backend;
    runtime::DeviceIoGateReceiver io_gate;
    std::shared_ptr<const hid::ProbeCacheStore> probe_cache;
    InventoryPortsFactory ports;
    const runtime::Clock* clock = &runtime::real_clock();
    // The first branch each wait tries, given the branch count; uniform at random when empty.
    std::function<std::size_t(std::size_t)> random_start;
    // Handed to the passes (InventoryStateSetup::route_table).
    std::shared_ptr<device::ChannelRouteTable> route_table = nullptr;
};

struct RecoverySchedule {
    runtime::Instant next_recovery_scan{};
    std::optional<runtime::Instant> repair_retry_at;
    std::optional<runtime::Instant> confirmation_at;
    std::uint8_t repair_attempts = 0;
};

// The deadline of the timer branch and the trigger it raises: the recovery scan, unless the
// repair retry is strictly earlier, unless the confirmation is strictly earlier still.
std::pair<runtime::Instant, ReconcileTrigger> next_deadline(const RecoverySchedule& schedule);

using InventoryRequest = std::monostate;

struct InventoryWatcher {
    RecoverySchedule schedule;
    std::unique_ptr<InventoryPorts> inventory;
    RawSnapshot raw_snapshot;
    runtime::UnboundedSender<InventoryUpdate> updates;
    runtime::Receiver<InventoryRequest> confirmation_requests;
    runtime::Receiver<InventoryRequest> rescan_requests;
    InventoryDeps deps;
    runtime::Receiver<HidEventSource> hid_events;
    runtime::DeviceIoGateReceiver io_gate;
    std::unique_ptr<HotplugWatch> hotplug;
    bool confirmation_open = true;
    bool rescan_open = true;
    // False for good once the gate's sender is gone: a gate that cannot change wakes nothing.
    bool io_gate_open = true;
};

// The store's snapshot as a probe cache map: version 4 only, later duplicates winning; logs
// "probe cache warm-started" or "probe cache from another schema — starting cold".
hid::ProbeCache warm_start_probe_cache(const hid::ProbeCacheStore& store, const runtime::Clock& clock);

// Runs until the gate's sender goes while waiting at a cycle start, or a send fails.
asio::awaitable<void> run_inventory_watcher_loop(InventoryWatcher& watcher, ReconcileTrigger first);

// Start-up (nothing in it suspends), then the loop with Initial.
asio::awaitable<void> start_inventory_watcher(InventoryDeps deps,
                                              std::optional<device::ReceiverAccess> receiver_access,
                                              runtime::UnboundedSender<InventoryUpdate> updates,
                                              runtime::Receiver<InventoryRequest> confirmation_requests,
                                              runtime::Receiver<InventoryRequest> rescan_requests);

// Starts "quilmet-inventory-watcher"; false (after warning "could not start the inventory
// watcher — device scanning unavailable") when it cannot.
bool spawn_inventory_watcher(InventoryDeps deps, std::optional<device::ReceiverAccess> receiver_access,
                             runtime::UnboundedSender<InventoryUpdate> updates,
                             runtime::Receiver<InventoryRequest> confirmation_requests,
                             runtime::Receiver<InventoryRequest> rescan_requests,
                             const RunTimeBuilder& build = build_watcher_run_time);

}  // namespace quilmet::agent_core::watchers

template <>
struct fmt::formatter<quilmet::agent_core::watchers::ReconcileTrigger> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::agent_core::watchers::ReconcileTrigger& v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", quilmet::agent_core::watchers::debug_string(v, spec));
    }
};
