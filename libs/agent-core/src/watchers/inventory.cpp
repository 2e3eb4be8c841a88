/*
 * Keeps a current inventory of receivers and standalone devices and sends each new state to a
 * consumer. One loop on its own thread alternates between a reconciliation pass and a wait for the
 * next reason to run one: a hot-plug or HID event, a request, a system resume or a timer. A pass
 * probes the receivers, merges the standalone devices into a raw snapshot that outlives single
 * failures, and sets the timers for the next round. While device I/O is suspended no pass starts,
 * and a result obtained across a suspension is thrown away. The loop ends when the I/O gate closes
 * during a suspension or the consumer is gone.
 */
#include "quilmet/agent-core/watchers/inventory.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <set>
#include <utility>

#include "quilmet/device/inventory/standalone.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::watchers {

using namespace std::chrono_literals;
using core::hid::StandaloneDevice;

namespace {
// Counted from the last finished pass, as update_schedule moves it each time; it fires only after
// 30 s without one.
constexpr runtime::Duration kRecoveryScanPeriod = 30s;
constexpr runtime::Duration kRepairRetryDelay = 2s;
// Runs from the first settings confirmation request, not from the latest.
constexpr runtime::Duration kConfirmationDelay = 2s;
constexpr runtime::Duration kHotplugSettle = 400ms;
constexpr runtime::Duration kHidEventSettle = 200ms;
constexpr runtime::Duration kResumeSettle = 400ms;
// With the 2 s delay this gives retries about 2, 4, 6 and 8 s after a pass that wanted repair, not
// counting the time the passes take. After that the next other trigger starts the count anew.
constexpr std::uint8_t kMaxRepairAttempts = 4;
// Counts failed probes before the first success only; later failures keep the last snapshot.
constexpr std::uint8_t kUnavailableAfterFailures = 3;
// A device that vanishes is shown offline for two passes and dropped in the third.
constexpr std::uint8_t kMissesDropped = 3;

// Stops at 255 instead of wrapping to 0. A wrapped failure count would reach 3 again and report
// the inventory as unavailable a second time.
std::uint8_t saturating_increment(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

std::string_view trigger_name(ReconcileTrigger::Kind kind) {
    using K = ReconcileTrigger::Kind;
    switch (kind) {
        case K::Initial: return "Initial";
        case K::RepairRetry: return "RepairRetry";
        case K::HidEvent: return "HidEvent";
        case K::Hotplug: return "Hotplug";
        case K::SystemResume: return "SystemResume";
        case K::SettingsConfirmation: return "SettingsConfirmation";
        case K::RecoveryScan: return "RecoveryScan";
    }
    // Reached only by a value outside the enumeration; the switch covers the named ones.
    return "Initial";
}
}  // namespace

std::string_view hid_event_source_name(HidEventSource source) {
    switch (source) {
        case HidEventSource::ReceiverConnection: return "ReceiverConnection";
        case HidEventSource::WirelessDeviceStatus: return "WirelessDeviceStatus";
        case HidEventSource::UnifiedBattery: return "UnifiedBattery";
        case HidEventSource::AdcMeasurement: return "AdcMeasurement";
    }
    return "ReceiverConnection";
}

// Only a HID event carries a source worth printing; the other kinds print as their bare name.
std::string debug_string(const ReconcileTrigger& trigger, const core::DebugSpec& spec) {
    if (trigger.kind != ReconcileTrigger::Kind::HidEvent) return std::string(trigger_name(trigger.kind));
    return core::DebugWriter(spec, "HidEvent").raw_item(hid_event_source_name(trigger.source)).finish();
}

// ---- standalone devices ----

std::string snapshot_key(const StandaloneDevice& device) {
    const auto& n = device.node;
    // The numbers are padded to four hex digits, so 0x12 becomes 0012. The identity at the end
    // keeps two units of the same model apart.
    return fmt::format("{:04x}:{:04x}:{:04x}:{:04x}:{}", n.vendor_id, n.product_id, n.usage_page, n.usage_id,
                       n.identity);
}

// Merges a fresh list into the raw entries and builds the snapshot from the result. A listed
// device replaces its entry, a missing one is first marked offline and later dropped, and a failed
// listing leaves the entries as they are without counting a miss.
InventorySnapshot reconcile_standalone_devices(RawSnapshot& raw, std::vector<core::hid::ReceiverInfo> receivers,
                                               StandaloneResult standalone, bool snapshot_flag) {
    // Set even if the standalone listing failed: the receivers were probed, so failures from now
    // on no longer count towards Unavailable.
    raw.reconciled = true;
    if (!standalone) {
        log::warn(kInventoryTarget, "standalone enumerate failed during reconciliation — keeping last raw snapshot",
                  {{"error", fmt::format("{:?}", standalone.error())}});
    } else {
        std::set<std::string> listed;
        for (auto& device : *standalone) {
            std::string key = snapshot_key(device);
            // Copies the key before the next statement moves it into the map.
            listed.insert(key);
            // Also resets the misses to 0, and the new device value replaces an offline mark from
            // earlier passes.
            raw.entries.insert_or_assign(std::move(key), RawSnapshotEntry{std::move(device), 0});
        }
        for (auto it = raw.entries.begin(); it != raw.entries.end();) {
            if (listed.contains(it->first)) {
                ++it;
                continue;
            }
            auto& entry = it->second;
            entry.misses = saturating_increment(entry.misses);
            // Misses 1 and 2 fall through to the offline mark; at 3 the entry is erased, and the
            // iterator continues from the one erase returns.
            if (entry.misses >= kMissesDropped) {
                it = raw.entries.erase(it);
                continue;
            }
            entry.device.online = false;
            ++it;
        }
    }
    InventorySnapshot snapshot{std::move(receivers), {}, snapshot_flag};
    snapshot.standalone.reserve(raw.entries.size());
    // Copies the devices, since the entries are needed again in the next pass.
    for (const auto& [key, entry] : raw.entries) snapshot.standalone.push_back(entry.device);
    return snapshot;
}

// Two devices of the same model are accepted only if both identities start with "serial:" and
// differ. "serial:A" beside "serial:B" passes; "serial:A" twice, or beside one without the prefix,
// turns the whole list into an error. A lone device needs no serial.
StandaloneResult check_standalone_ambiguity(std::vector<StandaloneDevice> lights) {
    auto same_model = [](const StandaloneDevice& a, const StandaloneDevice& b) {
        return a.node.vendor_id == b.node.vendor_id && a.node.product_id == b.node.product_id &&
               a.node.usage_page == b.node.usage_page && a.node.usage_id == b.node.usage_id;
    };
    for (std::size_t i = 0; i < lights.size(); ++i) {
        for (std::size_t j = i + 1; j < lights.size(); ++j) {
            const auto& a = lights[i].node.identity;
            const auto& b = lights[j].node.identity;
            if (!same_model(lights[i], lights[j])) continue;
            if (a == b || !a.starts_with("serial:") || !b.starts_with("serial:")) {
                return err(device::RouteOpenError(device::RouteOpenError::AmbiguousRawDevice{}));
            }
        }
    }
    return lights;
}

// ---- probe cache warm start ----

hid::ProbeCache warm_start_probe_cache(const hid::ProbeCacheStore& store, const runtime::Clock& clock) {
    hid::ProbeCacheSnapshot snapshot = store.load_probe_cache();
    hid::ProbeCache cache;
    // Entries written under another schema are not converted; the cache simply starts empty and
    // fills up through probing.
    if (snapshot.version != hid::PROBE_CACHE_VERSION) {
        log::debug(kInventoryPersistTarget, "probe cache from another schema — starting cold",
                   {{"version", snapshot.version}});
        return cache;
    }
    for (auto& entry : snapshot.entries) {
        // The time is that of loading, not of the original probe, so the age of a loaded entry
        // counts from this start.
        hid::ProbeCacheEntry value{std::move(entry.probe), entry.battery, entry.events, clock.now()};
        (void)insert_probe_cache_entry(cache, hid::ProbeCacheKey::BoltUnit{entry.key.bolt.unit_id}, std::move(value));
    }
    if (!cache.empty()) log::debug(kInventoryCacheTarget, "probe cache warm-started", {{"entries", cache.size()}});
    return cache;
}

// ---- the loop ----

std::pair<runtime::Instant, ReconcileTrigger> next_deadline(const RecoverySchedule& s) {
    using K = ReconcileTrigger::Kind;
    // Comparison is strict, so on a tie the earlier candidate stays: recovery scan, then repair
    // retry, then confirmation. With the scan at 30 s and both others at 2 s, the result is
    // RepairRetry at 2 s. One pass serves both, since update_schedule clears the two deadlines
    // together.
    std::pair chosen{s.next_recovery_scan, ReconcileTrigger::of(K::RecoveryScan)};
    if (s.repair_retry_at && *s.repair_retry_at < chosen.first) chosen = {*s.repair_retry_at, ReconcileTrigger::of(K::RepairRetry)};
    if (s.confirmation_at && *s.confirmation_at < chosen.first) {
        chosen = {*s.confirmation_at, ReconcileTrigger::of(K::SettingsConfirmation)};
    }
    return chosen;
}

namespace {

// What ended one wait on the six branches.
struct WaitResult {
    enum class Kind : std::uint8_t {
        HotplugEvent,
        HotplugEnded,
        HidEvent,
        GateRunning,
        GateSuspended,
        GateGone,
        Confirmation,
        ConfirmationClosed,
        Rescan,
        RescanClosed,
        Timer,
    };
    Kind kind = Kind::Timer;
    // Meaningful only for HotplugEvent, as source is only for HidEvent; otherwise both hold
    // defaults.
    korvane::HotplugEvent event{};
    HidEventSource source = HidEventSource::ReceiverConnection;
};

// Returns a number from 0 to n - 1; n must not be 0. A function in deps can replace the generator,
// and the remainder keeps its result in range.
std::size_t random_start(const InventoryDeps& deps, std::size_t n) {
    if (deps.random_start) return deps.random_start(n) % n;
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

void hotplug_ended(InventoryWatcher& w) {
    // Without the reset the ended stream would be polled again in the next wait; a null pointer
    // takes the branch out.
    w.hotplug.reset();
    log::warn(kInventoryTarget, "hotplug stream ended — recovery scan remains active");
}

// Polls six branches in a circle from a random start and returns the first that is ready. With a
// start of 4 the order is 4, 5, 0, 1, 2, 3. The changing start keeps a busy branch from always
// going ahead of the others.
asio::awaitable<WaitResult> wait_branches(InventoryWatcher& w, runtime::Instant deadline) {
    using K = WaitResult::Kind;
    const runtime::Clock& clock = *w.deps.clock;
    const std::size_t start = random_start(w.deps, 6);
    // The start and deadline are captured by value and stay the same for this wait, however often
    // it is polled. Each branch that isn't ready gets the waiter, so that any of them can wake it.
    auto poll = [&w, &clock, deadline, start](const runtime::detail::WaiterPtr& waiter) -> std::optional<WaitResult> {
        for (std::size_t k = 0; k < 6; ++k) {
            switch ((start + k) % 6) {
                case 0:
                    if (w.hotplug) {
                        if (auto next = w.hotplug->poll_next(runtime::Waker(waiter))) {
                            if (*next) return WaitResult{K::HotplugEvent, **next};
                            return WaitResult{K::HotplugEnded};
                        }
                    }
                    break;
                case 1:
                    // A closed channel stays out of this wait only.
                    if (auto r = w.hid_events.poll_recv(waiter); r && *r) {
                        return WaitResult{K::HidEvent, {}, **r};
                    }
                    break;
                case 2:
                    if (w.io_gate_open) {
                        if (auto changed = w.io_gate.poll_changed(waiter)) {
                            // An empty change means the gate's sender is gone. Otherwise the state
                            // is read now, so only the latest state counts if it changed more than
                            // once.
                            if (!*changed) return WaitResult{K::GateGone};
                            return WaitResult{runtime::device_io_resumed_now(w.io_gate) ? K::GateRunning : K::GateSuspended};
                        }
                    }
                    break;
                case 3:
                    if (w.confirmation_open) {
                        if (auto r = w.confirmation_requests.poll_recv(waiter)) {
                            // An empty message means the channel closed. It is reported once, and
                            // the caller then clears the flag that lets this branch take part.
                            return WaitResult{*r ? K::Confirmation : K::ConfirmationClosed};
                        }
                    }
                    break;
                case 4:
                    if (w.rescan_open) {
                        if (auto r = w.rescan_requests.poll_recv(waiter)) return WaitResult{*r ? K::Rescan : K::RescanClosed};
                    }
                    break;
                default:
                    // Ready if the deadline has passed or the clock declines to register the
                    // waiter for it. Without a waiter only the time is compared.
                    if (clock.now() >= deadline || (waiter && !clock.notify_at(deadline, waiter))) {
                        return WaitResult{K::Timer};
                    }
                    break;
            }
        }
        // Nothing is ready, so the wait goes on until a branch wakes the waiter.
        return std::nullopt;
    };
    co_return co_await runtime::detail::async_wait<WaitResult>(asio::use_awaitable, std::move(poll));
}

// The wait step: the trigger of the next pass.
asio::awaitable<ReconcileTrigger> wait_for_trigger(InventoryWatcher& w) {
    using K = WaitResult::Kind;
    for (;;) {
        // Taken anew each round, because a confirmation request handled below may have added an
        // earlier deadline.
        auto [deadline, timer_trigger] = next_deadline(w.schedule);
        WaitResult woke = co_await wait_branches(w, deadline);
        switch (woke.kind) {
            case K::HotplugEvent:
                log::debug(kInventoryTarget, "hotplug event — scheduling settled reconciliation",
                           {{"event", woke.event.kind}});
                co_return ReconcileTrigger::of(ReconcileTrigger::Kind::Hotplug);
            case K::HotplugEnded: hotplug_ended(w); break;
            case K::HidEvent: co_return ReconcileTrigger::hid_event(woke.source);
            case K::GateRunning: co_return ReconcileTrigger::of(ReconcileTrigger::Kind::SystemResume);
            case K::GateSuspended:
                // Waits out the suspension here; the resume then becomes the trigger, so settings
                // are replayed before the pass.
                if (co_await runtime::wait_device_io_resumed(w.io_gate)) {
                    co_return ReconcileTrigger::of(ReconcileTrigger::Kind::SystemResume);
                }
                break;
            // Takes the gate out of later waits, where it would otherwise be ready every time.
            case K::GateGone: w.io_gate_open = false; break;
            case K::Confirmation:
                // Only the first request sets the time. With requests at 0 s and 1 s the pass runs
                // at 2 s and serves both.
                if (!w.schedule.confirmation_at) w.schedule.confirmation_at = w.deps.clock->now() + kConfirmationDelay;
                break;
            case K::ConfirmationClosed: w.confirmation_open = false; break;
            // Handled like a receiver event, which gives the request the same settling delay and
            // merges it with events already queued.
            case K::Rescan: co_return ReconcileTrigger::hid_event(HidEventSource::ReceiverConnection);
            case K::RescanClosed: w.rescan_open = false; break;
            case K::Timer: co_return timer_trigger;
        }
    }
}

// Takes what the hot-plug stream already holds, without waiting.
void drain_hotplug(InventoryWatcher& w) {
    // The empty waker means nothing is registered, so this never waits. A stream that ends is
    // reset by hotplug_ended, which also ends the loop.
    while (w.hotplug) {
        auto next = w.hotplug->poll_next(runtime::Waker());
        if (!next) return;
        if (!*next) hotplug_ended(w);
    }
}

struct ReconcileOutcome {
    // Empty after a failed probe, apart from the one that reports Unavailable; the consumer then
    // keeps what it has.
    std::optional<InventoryUpdate> update;
    bool repair_wanted = false;
    bool replay_settings = false;  // sent before the update
};

// Runs one pass without sending anything; the loop decides whether the result may go out. A failed
// receiver probe ends the pass early, while a failed node listing costs only the standalone part.
asio::awaitable<ReconcileOutcome> reconcile(InventoryWatcher& w) {
    ReconcileOutcome outcome;
    auto probed = co_await w.inventory->probe_inventory();
    if (!probed) {
        log::warn(kInventoryTarget, "enumerate failed during reconciliation — keeping last snapshot",
                  {{"error", fmt::format("{:?}", probed.error())}});
        if (!w.raw_snapshot.reconciled) {
            w.raw_snapshot.unreconciled_failures = saturating_increment(w.raw_snapshot.unreconciled_failures);
            // Tests for equality, so the message goes out at the third failure and not again at
            // the fourth.
            if (w.raw_snapshot.unreconciled_failures == kUnavailableAfterFailures) {
                outcome.update = InventoryUpdate{InventoryUpdate::Unavailable{}};
            }
        }
        outcome.repair_wanted = true;
        co_return outcome;
    }
    auto nodes = co_await w.inventory->enumerate_nodes();
    // A failed node listing becomes a standalone error. The receivers just probed are still
    // reported, along with the standalone devices known from before.
    StandaloneResult standalone = nodes ? check_standalone_ambiguity(device::detect_litra_lights(std::move(*nodes)))
                                        : StandaloneResult(err(device::RouteOpenError(
                                              device::RouteOpenError::Hid{std::move(nodes).error()})));
    // Has to be read here, since standalone is moved into the next call.
    const bool standalone_failed = !standalone;
    InventorySnapshot snapshot = reconcile_standalone_devices(w.raw_snapshot, std::move(*probed), std::move(standalone),
                                                              w.inventory->snapshot_flag());
    outcome.update = InventoryUpdate{std::move(snapshot)};
    outcome.replay_settings = w.inventory->nodes_replugged();
    // An entry with misses asks for repair too. A vanished device is thus checked again after 2 s
    // and 4 s and dropped with its third miss, instead of waiting for two recovery scans.
    outcome.repair_wanted = standalone_failed || w.inventory->repair_requested() ||
                            std::any_of(w.raw_snapshot.entries.begin(), w.raw_snapshot.entries.end(),
                                        [](const auto& e) { return e.second.misses != 0; });
    co_return outcome;
}

void update_schedule(InventoryWatcher& w, ReconcileTrigger trigger, bool repair_wanted) {
    auto& s = w.schedule;
    const runtime::Instant now = w.deps.clock->now();
    // The finished pass has covered both deadlines, whichever trigger started it.
    s.repair_retry_at.reset();
    s.confirmation_at.reset();
    s.next_recovery_scan = now + kRecoveryScanPeriod;
    // A retry continues the count; any other trigger begins a new series of up to four retries.
    if (trigger.kind != ReconcileTrigger::Kind::RepairRetry) s.repair_attempts = 0;
    if (!repair_wanted) {
        s.repair_attempts = 0;
    } else if (s.repair_attempts < kMaxRepairAttempts) {
        // Once four retries are used up, none is set, and the recovery scan is the next timed
        // pass.
        ++s.repair_attempts;
        s.repair_retry_at = now + kRepairRetryDelay;
    }
}

}  // namespace

// Each round waits for the gate, lets the trigger settle, reconciles, sends the result and then
// waits for the next trigger. The order matters: sending and scheduling happen only if the gate is
// still open after the pass.
asio::awaitable<void> run_inventory_watcher_loop(InventoryWatcher& w, ReconcileTrigger trigger) {
    const runtime::Clock& clock = *w.deps.clock;
    for (;;) {
        if (!runtime::device_io_resumed_now(w.io_gate)) {
            if (!co_await runtime::wait_device_io_resumed(w.io_gate)) co_return;
            // Replaces whatever trigger was waiting, because after a suspension the settings must
            // be replayed in any case.
            trigger = ReconcileTrigger::of(ReconcileTrigger::Kind::SystemResume);
        }

        switch (trigger.kind) {
            case ReconcileTrigger::Kind::Hotplug: {
                // Plugging in one device can raise several events. Waiting first and draining
                // afterwards turns the burst into a single pass.
                co_await clock.async_sleep_until(clock.now() + kHotplugSettle, asio::use_awaitable);
                drain_hotplug(w);
                break;
            }
            case ReconcileTrigger::Kind::HidEvent: {
                log::debug(kInventoryTarget, "HID++ lifecycle event — reconciling inventory",
                           {{"source", hid_event_source_name(trigger.source)}});
                co_await clock.async_sleep_until(clock.now() + kHidEventSettle, asio::use_awaitable);
                // Empties the queue after the delay, as the coming pass already covers those
                // events.
                while (w.hid_events.try_recv()) {
                }
                break;
            }
            case ReconcileTrigger::Kind::SystemResume: {
                log::info(kInventoryTarget, "system resume — replaying settings on a settled inventory");
                // Sent ahead of the delay and the pass, so the consumer knows about the replay
                // before the new inventory arrives.
                if (!w.updates.send(InventoryUpdate{InventoryUpdate::ReplaySettings{}})) co_return;
                co_await clock.async_sleep_until(clock.now() + kResumeSettle, asio::use_awaitable);
                break;
            }
            default: break;
        }

        ReconcileOutcome outcome = co_await reconcile(w);

        // The gate may have closed while the pass was waiting on devices, and its findings could
        // then be incomplete. The schedule stays untouched as well.
        if (!runtime::device_io_resumed_now(w.io_gate)) {
            log::debug(kInventoryTarget, "device I/O suspended during inventory reconciliation — result discarded",
                       {{"trigger", fmt::format("{:?}", trigger)}});
        } else {
            // A node plugged back lists the same devices as before, which start over all the same.
            if (outcome.replay_settings) {
                log::debug(kInventoryTarget, "node plugged back — replaying settings on the new inventory");
                // Must go out before the update, so that the replay applies to the inventory that
                // follows.
                if (!w.updates.send(InventoryUpdate{InventoryUpdate::ReplaySettings{}})) co_return;
            }
            if (outcome.update && !w.updates.send(std::move(*outcome.update))) {
                log::debug(kInventoryTarget, "inventory watcher receiver dropped — exiting");
                co_return;
            }
            update_schedule(w, trigger, outcome.repair_wanted);
        }

        if (!runtime::device_io_resumed_now(w.io_gate)) continue;  // the gate step waits
        trigger = co_await wait_for_trigger(w);
    }
}

// ---- start-up ----

asio::awaitable<void> start_inventory_watcher(InventoryDeps deps, std::optional<device::ReceiverAccess> receiver_access,
                                              runtime::UnboundedSender<InventoryUpdate> updates,
                                              runtime::Receiver<InventoryRequest> confirmation_requests,
                                              runtime::Receiver<InventoryRequest> rescan_requests) {
    // Room for one event is enough: a pass looks at the whole inventory, and the loop drains the
    // queue before it.
    auto [event_tx, event_rx] = runtime::channel<HidEventSource>(1);
    InventoryStateSetup setup;
    setup.backend = deps.backend;
    // Without a store the cache starts empty, and nothing is handed to the setup for saving.
    if (deps.probe_cache) {
        setup.warm_cache = warm_start_probe_cache(*deps.probe_cache, *deps.clock);
        setup.probe_cache = deps.probe_cache;
    }
    setup.hid_events = std::move(event_tx);
    setup.receiver_access = std::move(receiver_access);
    setup.route_table = deps.route_table;
    std::unique_ptr<InventoryPorts> inventory = deps.ports(std::move(setup));

    std::unique_ptr<HotplugWatch> hotplug;
    if (auto watch = inventory->watch_hid_devices()) {
        // If the watch can't be set up, the pointer stays null and the wait leaves that branch
        // out; timers and HID events still trigger passes.
        hotplug = std::move(*watch);
    } else {
        log::warn(kInventoryTarget, "hotplug watch unavailable — recovery scan remains active",
                  {{"error", fmt::format("{:?}", watch.error())}});
    }
    RecoverySchedule schedule;
    schedule.next_recovery_scan = deps.clock->now() + kRecoveryScanPeriod;
    // Copied before deps is moved into the watcher below.
    runtime::DeviceIoGateReceiver io_gate = deps.io_gate;

    // Filled by position, so the order must follow the fields of InventoryWatcher. The event
    // receiver belongs to the sender already given to the ports.
    InventoryWatcher watcher{std::move(schedule),
                             std::move(inventory),
                             RawSnapshot{},
                             std::move(updates),
                             std::move(confirmation_requests),
                             std::move(rescan_requests),
                             std::move(deps),
                             std::move(event_rx),
                             std::move(io_gate),
                             std::move(hotplug)};
    co_await run_inventory_watcher_loop(watcher, ReconcileTrigger::of(ReconcileTrigger::Kind::Initial));
}

// Returns false if the thread could not be started; the inputs are then lost with the start
// function. Failures inside the loop do not show up here.
bool spawn_inventory_watcher(InventoryDeps deps, std::optional<device::ReceiverAccess> receiver_access,
                             runtime::UnboundedSender<InventoryUpdate> updates,
                             runtime::Receiver<InventoryRequest> confirmation_requests,
                             runtime::Receiver<InventoryRequest> rescan_requests, const RunTimeBuilder& build) {
    struct Inputs {
        InventoryDeps deps;
        std::optional<device::ReceiverAccess> receiver_access;
        runtime::UnboundedSender<InventoryUpdate> updates;
        runtime::Receiver<InventoryRequest> confirmation_requests;
        runtime::Receiver<InventoryRequest> rescan_requests;
    };
    // Gathers the inputs in one owned block that moves to the new thread with the start function.
    // This makes the lambda move-only, and mutable because it moves the inputs out again.
    auto inputs = std::make_unique<Inputs>(Inputs{std::move(deps), std::move(receiver_access), std::move(updates),
                                                  std::move(confirmation_requests), std::move(rescan_requests)});
    WatcherStart start = [inputs = std::move(inputs)](WatcherRunTime run_time) mutable {
        std::exception_ptr failure;
        asio::io_context& context = *run_time;
        // The handler's captures by reference stay valid, since run blocks in this same function
        // until the handler has stopped the context.
        asio::co_spawn(context,
                       start_inventory_watcher(std::move(inputs->deps), std::move(inputs->receiver_access),
                                               std::move(inputs->updates), std::move(inputs->confirmation_requests),
                                               std::move(inputs->rescan_requests)),
                       [&](std::exception_ptr e) {
                           context.stop();  // what the passes left on the run time goes with it
                           failure = e;
                       });
        context.run();
        // The run time is torn down before the exception leaves this function; context must not be
        // used after this line.
        run_time.reset();
        if (failure) std::rethrow_exception(failure);
    };
    auto started = spawn_watcher_thread(std::string(kInventoryWatcherThread), std::move(start), build);
    if (!started) {
        log::warn(kInventoryTarget, "could not start the inventory watcher — device scanning unavailable",
                  {{"error", started.error()}});
        return false;
    }
    return true;
}

}  // namespace quilmet::agent_core::watchers
