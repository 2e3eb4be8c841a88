/*
 * Lists and probes the devices paired to a receiver. The pairing count is read first, then the
 * UID; the receiver is made to replay its arrivals, which are cut down to one per slot, and the
 * slots are probed together. The count is needed early because it decides whether silence after
 * the trigger is believed, and at the end whether the result is complete. A missing count or a
 * failed replay ends the probe without cache updates, while a missing UID only changes the cache
 * identity. The host lock in the inputs is held until the last slot probe has finished.
 */
#include "quilmet/device/inventory/probe/unifying.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/runtime/utf8.hpp"
#include "quilmet/device/inventory/cache.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/receiver.hpp"
#include "quilmet/hidpp/register.hpp"
#include "quilmet/hidpp/status.hpp"
#include "quilmet/runtime/log.hpp"
#include "concurrent.hpp"

namespace quilmet::device {

namespace {

using hidpp::kReceiverIndex;
using hidpp::UnifyingConnectionEvent;
using Channel = std::shared_ptr<hidpp::HidppChannel>;

constexpr std::uint8_t kRegisterNotifications = 0x00;
constexpr std::uint8_t kRegisterPairingCount = 0x02;
constexpr std::uint8_t kPairingNamePageBase = 0x3F;

using detail::join_all;
using detail::within;

using TriggerAttempt = std::optional<Result<void, hidpp::RegisterError>>;

// Whether the attempt succeeded; a failure is logged under `failed`, a time-out under `timed_out`.
bool trigger_succeeded(const TriggerAttempt& attempt, std::string_view timed_out, std::string_view failed,
                       runtime::Duration attempt_timeout) {
    // Two layers: an empty optional is a time-out, a filled one holds the trigger's own success or
    // error.
    if (attempt && *attempt) return true;
    if (!attempt) {
        log::debug(kUnifyingProbeTarget, timed_out, {{"attempt_timeout", runtime::duration_text(attempt_timeout)}});
    } else {
        log::debug(kUnifyingProbeTarget, failed, {{"error", hidpp::debug_text(attempt->error())}});
    }
    return false;
}

// True when both attempts failed or timed out.
asio::awaitable<bool> trigger_arrival_with_retry(Channel channel, const runtime::Clock& clock,
                                                 runtime::Duration attempt_timeout, runtime::Duration pause) {
    auto first = co_await within(clock, attempt_timeout, hidpp::trigger_device_arrival(channel));
    if (trigger_succeeded(first, "trigger_device_arrival timed out; retrying once",
                          "trigger_device_arrival failed; retrying once", attempt_timeout))
        co_return false;
    co_await clock.async_sleep_for(pause, asio::use_awaitable);
    // An unanswered first attempt keeps its header reserved for the late-reply window, so the
    // retry may wait before it goes out: its budget counts from the send.
    auto retry = co_await hidpp::trigger_device_arrival_timed_from_send(channel, attempt_timeout);
    // This call reports a time-out as a channel error, not as an empty optional. The pointer looks
    // into `retry`, so it is used before `retry` is moved.
    const auto* channel_error = retry ? nullptr : retry.error().get_if<hidpp::RegisterError::Channel>();
    TriggerAttempt second;
    // On a channel time-out `second` stays empty, which makes it log as timed out like the first
    // attempt; any other outcome is carried over with its error.
    if (channel_error == nullptr || !channel_error->error.is<hidpp::HidppError::Timeout>())
        second = std::move(retry);
    co_return !trigger_succeeded(second, "trigger_device_arrival retry timed out; receiver may report no devices",
                                 "trigger_device_arrival retry failed; receiver may report no devices",
                                 attempt_timeout);
}

// Bit 0 of byte 1 of register 0x00; written back only when that changes it.
asio::awaitable<Result<void, hidpp::RegisterError>> enable_wireless_notifications(Channel channel, bool on) {
    auto flags = co_await hidpp::request_inventory_reply(channel, kReceiverIndex, kRegisterNotifications, {0, 0, 0});
    if (!flags) co_return err(std::move(flags).error());
    auto wanted = *flags;
    // The other bits are kept. With byte 1 at 0x08, turning on writes 0x09; with 0x09 already
    // there the value is unchanged and no write goes out. Turning off takes 0x09 back to 0x08.
    wanted[1] = on ? static_cast<std::uint8_t>(wanted[1] | 0x01) : static_cast<std::uint8_t>(wanted[1] & ~0x01);
    if (wanted == *flags) co_return ok;
    co_return co_await hidpp::write_short_register(channel, kReceiverIndex, kRegisterNotifications, wanted);
}

// Every announcement until one quiet period passes without one (or the queue closes).
asio::awaitable<void> drain_arrivals(hidpp::EventReceiver<UnifyingConnectionEvent>& events,
                                     std::vector<UnifyingConnectionEvent>& records, const runtime::Clock& clock,
                                     runtime::Duration quiet) {
    // The quiet period starts afresh after each announcement. With 100 ms of quiet and arrivals at
    // 60 and 150 ms, the drain ends at 250 ms. The loop has no total limit of its own; the node's
    // timeout bounds it.
    for (;;) {
        auto next = co_await within(clock, quiet, events.async_recv(asio::use_awaitable));
        // The outer optional is empty after a quiet period, the inner one once the queue is
        // closed. Either way the records gathered so far stay with the caller.
        if (!next || !*next) co_return;
        records.push_back(std::move(**next));
    }
}

// The announced records, or none when the receiver could not be made to announce.
asio::awaitable<std::optional<std::vector<UnifyingConnectionEvent>>> collect_device_arrivals(
    Channel channel, std::uint8_t pairing_count, runtime::Duration quiet,
    std::shared_ptr<ChannelEventListener> probe_observer, const runtime::Clock& clock) {
    using Records = std::optional<std::vector<UnifyingConnectionEvent>>;
    // Subscribed before the trigger is sent, so that announcements arriving while the trigger is
    // still awaited are queued for the drain. `unifying` points into this local.
    auto receiver = hidpp::subscribe_receiver_events(channel);
    auto* unifying = receiver ? std::get_if<hidpp::ReceiverEventSubscription::Unifying>(&receiver->value) : nullptr;
    if (unifying == nullptr) co_return Records{};  // the pass only hands Unifying receivers over
    auto events = unifying->subscribe();
    // The replayed arrivals are the probe's own doing: they must not wake the inventory watcher.
    std::optional<ChannelEventListener::MuteGuard> mute;
    // The guard lives until this coroutine ends, so it covers the second trigger and drain as
    // well. Without an observer there is nothing to mute.
    if (probe_observer) mute.emplace(std::move(probe_observer));

    if (co_await trigger_arrival_with_retry(channel, clock, kArrivalTriggerBudget, kArrivalRetryPause))
        co_return Records{};
    std::vector<UnifyingConnectionEvent> records;
    co_await drain_arrivals(events, records, clock, quiet);
    // Done even when the first drain brought records, as the setting is wanted beyond this pass.
    // In that case a failure is only logged; it becomes decisive when paired devices stayed
    // silent.
    auto enabled = co_await within(clock, kWirelessNotificationsBudget, enable_wireless_notifications(channel, true));
    const bool enable_failed = !enabled || !*enabled;

    // With a pairing count of 0, silence is a valid answer: the list returned is empty, which
    // differs from the empty optional that stands for a failed replay.
    if (!records.empty() || pairing_count == 0) {
        if (enable_failed) log::debug(kUnifyingProbeTarget, "enable persistent wireless notifications failed");
        co_return Records(std::move(records));
    }
    // Nothing announced although devices are paired: some receivers announce only once wireless
    // notifications are on, so ask once more.
    if (enable_failed) {
        log::debug(kUnifyingProbeTarget, "enable wireless notifications failed");
        co_return Records{};
    }
    if (co_await trigger_arrival_with_retry(channel, clock, kArrivalTriggerBudget, kArrivalRetryPause))
        co_return Records{};
    records.clear();
    // If this drain is silent too, the empty list is still returned as an answer. With a count of
    // 2 the receiver is then reported as probed with 0 devices and not complete.
    co_await drain_arrivals(events, records, clock, quiet);
    co_return Records(std::move(records));
}

// Long register 0xB5 page 0x3F + slot: the length at byte 1 (at most 14), the name after it.
asio::awaitable<std::optional<std::string>> read_slot_codename(Channel channel, std::uint8_t slot) {
    // Slot 1 is read from page 0x40, slot 2 from page 0x41.
    const auto page = static_cast<std::uint8_t>(kPairingNamePageBase + slot);
    auto reply = co_await hidpp::read_long_register(std::move(channel), kReceiverIndex, hidpp::kRegisterUnifyingPairing,
                                                    {page, 0, 0});
    if (!reply) co_return std::nullopt;
    // The device supplies the length byte, so it is capped before use: a claimed 32 is cut to 14,
    // and the copy from byte 2 ends at byte 16, the end of a long register's payload.
    const std::size_t length = std::min<std::size_t>((*reply)[1], kSlotCodenameMax);
    std::string name(reply->begin() + 2, reply->begin() + 2 + static_cast<std::ptrdiff_t>(length));
    // A name with broken UTF-8 is dropped whole, leaving the device without a codename.
    if (!runtime::is_valid_utf8(name)) co_return std::nullopt;
    co_return name;
}

// What one slot adds to the receiver's result: the device for the list and the update for the
// cache.
struct SlotProbe {
    core::hid::PairedDevice device;
    CacheUpdate update;
};

// Copied for each slot, so that every coroutine holds its own share of the channel and observer.
// The cache and the clock are plain pointers and must outlive the join.
struct SlotInputs {
    Channel channel;
    // The receiver's part of the cache key: its UID, or a text made from the product id.
    std::string identity;
    runtime::Duration fresh_budget;
    runtime::Duration stale_budget;
    // May be null; the slot is then probed as if nothing were cached.
    const hid::ProbeCache* cache;
    // Freshness is judged against the start of the pass, not the current time, so all slots are
    // measured from the same moment.
    runtime::Instant pass_start;
    std::shared_ptr<ChannelEventListener> probe_observer;
    const runtime::Clock* clock;
};

// The record and inputs are taken by value because an asio awaitable does not run until awaited:
// the body starts inside the join, after the loop that created it has ended.
asio::awaitable<SlotProbe> probe_unifying_slot(UnifyingConnectionEvent record, SlotInputs in) {
    hid::ProbeCacheKey key = hid::ProbeCacheKey::UnifyingSlot{in.identity, record.device_index};
    std::shared_ptr<const hid::ProbeCacheEntry> cached;
    if (in.cache != nullptr) cached = hid::lookup_probe_cache_entry(*in.cache, key);
    // A missing entry gets the same budget as a stale one.
    const auto budget = cached && is_probe_cache_entry_fresh(*cached, in.pass_start) ? in.fresh_budget : in.stale_budget;

    auto bounded = co_await probe_with_cache_within(*in.clock, budget, key, in.pass_start, in.channel, cached,
                                                   in.probe_observer, record.link_established, record.device_index);
    // A time-out does not end the slot. The features and update are taken from the bounded result
    // in both cases, so an announced device is listed even if it never answered.
    if (bounded.timed_out) {
        log::debug(kUnifyingProbeTarget, "Unifying slot probe timed out; using cached data if available",
                   {{"slot", unsigned{record.device_index}}, {"budget", runtime::duration_text(budget)}});
    }
    hid::ProbedFeatures features = std::move(bounded.result.features);
    CacheUpdate update = std::move(bounded.result.update);

    std::optional<std::string> codename = features.marketing_name;
    // The receiver's stored name is only a fallback, asked for when capabilities are known but no
    // marketing name is. This read comes after the budgeted probe and is not counted in `budget`.
    if (!codename && features.capabilities) codename = co_await read_slot_codename(in.channel, record.device_index);
    log::debug(kUnifyingProbeTarget, "unifying paired slot",
               {{"slot", unsigned{record.device_index}},
                {"online", record.link_established},
                {"wpid", fmt::format("{:04x}", record.wireless_pid)},
                {"kind", hidpp::unifying_device_kind_name(hidpp::unifying_device_kind(record.kind))},
                {"codename", core::debug_value(codename, core::DebugSpec{.debug = true})}});

    core::hid::PairedDevice device;
    device.slot = record.device_index;
    device.codename = std::move(codename);
    device.wpid = record.wireless_pid;
    // A learned kind of Unknown counts as not learned, so that it cannot hide the kind given in
    // the announcement.
    const bool kind_learned = features.kind && *features.kind != core::config::DeviceKind::Unknown;
    device.kind = kind_learned ? *features.kind : hidpp::to_device_kind(record.kind);
    // The link state comes from the announcement: a linked device whose probe timed out still
    // shows as online.
    device.online = record.link_established;
    device.battery = features.battery;
    device.model_info = features.model_info;
    device.capabilities = features.capabilities;
    co_return SlotProbe{std::move(device), std::move(update)};
}

// One record per slot, the last one received winning, in slot order.
std::vector<UnifyingConnectionEvent> slot_list(std::vector<UnifyingConnectionEvent> records) {
    std::vector<UnifyingConnectionEvent> slots;
    // Walking backwards makes the first record seen for a slot its latest. Records for slots 2, 1,
    // 2 give the last 2, then 1, and the sort turns that into 1, 2. Indexes are unique by then, so
    // the order is unambiguous.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const bool seen = std::any_of(slots.begin(), slots.end(),
                                      [&](const UnifyingConnectionEvent& s) { return s.device_index == it->device_index; });
        if (!seen) slots.push_back(*it);
    }
    std::sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.device_index < b.device_index; });
    return slots;
}

}  // namespace

std::string_view unifying_receiver_name(std::uint16_t product_id) {
    const auto* known = core::hid::find_known_receiver(product_id);
    // A product id that is not in the known list gets the Unifying name too.
    return known != nullptr && known->kind == 3 ? "Lightspeed Receiver" : "Unifying Receiver";
}

asio::awaitable<UnifyingProbeResult> probe_unifying_receiver(UnifyingProbeInputs in) {
    const runtime::Clock& clock = *in.clock;
    auto count = co_await within(clock, kPairingCountBudget,
                                 hidpp::request_inventory_reply(in.channel, kReceiverIndex, kRegisterPairingCount,
                                                                {0, 0, 0}));
    if (!count) {
        log::debug(kUnifyingProbeTarget, "receiver pairing-count read timed out",
                   {{"budget", runtime::duration_text(kPairingCountBudget)}});
        co_return UnifyingProbeResult{{}, {UnifyingProbeOutcome::PairingCountUnavailable{}}};
    }
    if (!*count) {
        log::debug(kUnifyingProbeTarget, "receiver pairing-count read failed",
                   {{"error", hidpp::debug_text(count->error())}});
        co_return UnifyingProbeResult{{}, {UnifyingProbeOutcome::PairingCountUnavailable{}}};
    }
    const std::uint8_t pairing_count = (**count)[1];
    log::debug(kUnifyingProbeTarget, "receiver reports pairing count", {{"pairing_count", unsigned{pairing_count}}});

    std::optional<std::string> uid;
    // A time-out and a read error both leave `uid` empty, and the probe goes on.
    if (auto read = co_await within(clock, kReceiverUidBudget, hidpp::read_unifying_receiver_uid(in.channel)); read && *read)
        uid = std::move(**read);

    auto records = co_await collect_device_arrivals(in.channel, pairing_count, in.budgets.arrival_window,
                                                    in.probe_observer, clock);
    if (!records) co_return UnifyingProbeResult{{}, {UnifyingProbeOutcome::ArrivalUnavailable{}}};
    log::debug(kUnifyingProbeTarget, "drained device-arrival events", {{"events", records->size()}});
    auto slots = slot_list(std::move(*records));

    std::string identity;
    if (uid) {
        identity = *uid;
    } else {
        log::warn(kUnifyingProbeTarget, "Unifying receiver UID unavailable; cache isolation may be degraded");
        // Product 0xC52B gives "pid:c52b". Receivers of the same model share this text, and with
        // it the cache keys of their slots.
        identity = fmt::format("pid:{:04x}", in.product_id);
    }

    std::vector<asio::awaitable<SlotProbe>> probes;
    probes.reserve(slots.size());
    for (const auto& record : slots) {
        probes.push_back(probe_unifying_slot(
            record, SlotInputs{in.channel, identity, in.budgets.unifying_fresh_slot_timeout,
                               in.budgets.unifying_slot_timeout, in.cache, in.pass_start, in.probe_observer, in.clock}));
    }
    auto probed = co_await join_all(std::move(probes));
    // Released only after the join, because the slot probes may still read pairing registers for a
    // codename. The early returns above leave the release to the destruction of `in`.
    in.host_lock.reset();  // the register phase is over

    UnifyingProbeResult result;
    core::hid::ReceiverInfo receiver;
    // Left empty when the UID is unknown; the product id text serves the cache only.
    receiver.receiver_uid = uid.value_or(std::string());
    receiver.usb_ids = {in.vendor_id, in.product_id};
    receiver.name = std::string(unifying_receiver_name(in.product_id));
    for (auto& slot : probed) {
        receiver.devices.push_back(std::move(slot.device));
        result.cache_updates.push_back(std::move(slot.update));
    }
    const std::size_t found = receiver.devices.size();
    if (found < pairing_count) {
        log::debug(kUnifyingProbeTarget, "arrival drain reported fewer slots than the pairing count",
                   {{"expected", unsigned{pairing_count}}, {"found", found}});
    }
    // Complete only on an exact match: 2 devices found for a count of 3 is incomplete, and so is
    // finding more than the count.
    result.outcome = {UnifyingProbeOutcome::Probed{std::move(receiver), found == pairing_count}};
    co_return result;
}

}  // namespace quilmet::device
