/*
 * Probes a Bolt receiver and the devices paired with it. The receiver is asked for its uid, its
 * pairing count and its arrival announcements, then every slot's registers are read in turn; these
 * answers form a SlotRecord per paired slot. With the register phase over, the host lock is
 * released and the slots are probed side by side for features, with cached data as a fallback. The
 * number of devices found is finally compared with the pairing count to decide whether the node
 * counts as complete.
 */
#include "quilmet/device/inventory/probe/bolt.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "concurrent.hpp"
#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/device/inventory/cache.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/pairing_notification.hpp"
#include "quilmet/hidpp/receiver.hpp"
#include "quilmet/hidpp/register.hpp"
#include "quilmet/hidpp/status.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::device {

namespace {

using detail::join_all;
using detail::within;
using hidpp::kReceiverIndex;
using Channel = std::shared_ptr<hidpp::HidppChannel>;
using Arrival = hidpp::ReceiverPairingNotification::DeviceConnected;
using core::config::DeviceKind;

constexpr std::uint8_t kRegisterNotifications = 0x00;
constexpr std::uint8_t kRegisterPairingCount = 0x02;
// The slot number goes into the low bits of both pages: slot 3 is read at 0x53 for pairing
// information and at 0x63 for the name.
constexpr std::uint8_t kPairingInfoPage = 0x50;
constexpr std::uint8_t kNamePage = 0x60;

const core::DebugSpec kDebug{.debug = true};

// What the receiver itself knows about a slot, gathered without talking to the device. A missing
// unit_id means the slot cannot be cached, and wpid is filled from an arrival announcement only.
struct SlotRecord {
    std::uint8_t slot = 0;
    std::optional<std::string> name;
    std::optional<std::array<std::uint8_t, 4>> unit_id;
    std::optional<std::uint16_t> wpid;
    bool online = false;
    DeviceKind register_kind = DeviceKind::Unknown;
};

struct SlotProbe {
    core::hid::PairedDevice device;
    CacheUpdate update;
};

// Every DeviceConnected until one idle window passes without any notification.
asio::awaitable<std::vector<Arrival>> drain_arrivals(hidpp::EventReceiver<hidpp::ReceiverPairingNotification>& events,
                                                     const runtime::Clock& clock, runtime::Duration window) {
    std::vector<Arrival> records;
    for (;;) {
        // The window starts anew after each notification, including those that are not
        // connections, so it limits the silence between notifications and not the total time. A
        // closed event source ends the loop as well.
        auto next = co_await within(clock, window, events.async_recv(asio::use_awaitable));
        if (!next || !*next) co_return records;
        if (const auto* connected = (**next).get_if<Arrival>()) records.push_back(*connected);
    }
}

// The receiver's announcements of its paired devices; none when it could not be asked.
asio::awaitable<std::vector<Arrival>> collect_arrivals(const BoltProbeInputs& in) {
    // Subscribing has to come before the trigger below, or announcements sent straight after it
    // could be missed.
    auto events = in.subscription.subscribe();
    // The replayed connections are the probe's own doing: they must not wake the inventory watcher.
    std::optional<ChannelEventListener::MuteGuard> mute;
    // The guard lives until this coroutine returns, so it covers the draining as well as the
    // trigger.
    if (in.listener) mute.emplace(in.listener);

    auto flags = co_await hidpp::request_inventory_reply(in.channel, kReceiverIndex, kRegisterNotifications, {0, 0, 0});
    if (!flags) {
        log::debug(kBoltProbeTarget, "read Bolt notification state failed",
                   {{"error", hidpp::debug_string(flags.error(), kDebug)}});
    } else if (((*flags)[1] & 0x01) == 0) {
        auto enabled = co_await hidpp::write_short_register(in.channel, kReceiverIndex, kRegisterNotifications, {0, 1, 0});
        if (!enabled) {
            log::debug(kBoltProbeTarget, "enable Bolt wireless notifications failed",
                       {{"error", hidpp::debug_string(enabled.error(), kDebug)}});
        }
    }
    auto triggered = co_await hidpp::trigger_device_arrival(in.channel);
    if (!triggered) {
        log::debug(kBoltProbeTarget, "trigger_device_arrival failed; receiver may report no devices",
                   {{"error", hidpp::debug_string(triggered.error(), kDebug)}});
        // An empty list does not end the probe: read_slot then relies on the pairing registers
        // alone, which leaves wpid unset.
        co_return std::vector<Arrival>{};
    }
    co_return co_await drain_arrivals(events, *in.clock, in.budgets.arrival_window);
}

// Builds the record from the pairing register, then lets an arrival for the same slot override it.
// A failed pairing read gives nullopt, and the slot is left out of the device count, whether it is
// empty or just unreadable.
asio::awaitable<std::optional<SlotRecord>> read_slot(const Channel& channel, std::uint8_t slot,
                                                     const std::map<std::uint8_t, Arrival>& arrivals) {
    auto info = co_await hidpp::read_long_register(channel, kReceiverIndex, hidpp::kRegisterUnifyingPairing,
                                                   {static_cast<std::uint8_t>(kPairingInfoPage | (slot & 0x0F)), 0, 0});
    if (!info) {
        log::debug(kBoltProbeTarget, "slot empty or unreadable",
                   {{"slot", unsigned{slot}}, {"error", hidpp::debug_string(info.error(), kDebug)}});
        co_return std::nullopt;
    }
    SlotRecord record;
    record.slot = slot;
    auto kind = hidpp::receiver_device_kind_from_nibble((*info)[1]);
    // Bit 0x40 means offline, so it is inverted: 0x42 is an offline device of kind nibble 2, and
    // 0x02 the same kind online.
    record.online = ((*info)[1] & 0x40) == 0;
    const std::array<std::uint8_t, 4> unit{(*info)[4], (*info)[5], (*info)[6], (*info)[7]};
    // An all-zero id is treated as missing. Used as a cache key, it would make unrelated devices
    // share one entry.
    if (unit != std::array<std::uint8_t, 4>{}) record.unit_id = unit;

    auto name = co_await hidpp::read_long_register(channel, kReceiverIndex, hidpp::kRegisterUnifyingPairing,
                                                   {static_cast<std::uint8_t>(kNamePage + slot), 1, 0});
    // A name that cannot be read or decoded leaves the field empty; the slot itself is kept.
    if (name) record.name = decode_bolt_slot_name(*name);

    auto arrival = arrivals.find(slot);
    const bool has_event = arrival != arrivals.end();
    if (has_event) {
        // The announcement is preferred to the register for link state and kind, and it is the
        // sole source of the wireless product id.
        record.online = arrival->second.link_established;
        kind = arrival->second.kind;
        record.wpid = arrival->second.wireless_pid;
    }
    record.register_kind = hidpp::to_device_kind(kind);
    log::debug(kBoltProbeTarget, "paired slot",
               {{"slot", unsigned{slot}},
                {"online", record.online},
                {"wpid", core::debug_value(record.wpid, kDebug)},
                {"bolt_kind", hidpp::receiver_device_kind_name(kind)},
                {"has_event", has_event},
                {"codename", core::debug_value(record.name, kDebug)}});
    co_return record;
}

// Combines what the receiver said with what the device reports, within the slot's time budget. It
// borrows the inputs by reference, so they must outlive the coroutine.
asio::awaitable<SlotProbe> probe_slot(SlotRecord record, const BoltProbeInputs& in) {
    std::optional<hid::ProbeCacheKey> key;
    if (record.unit_id) key = hid::ProbeCacheKey::BoltUnit{*record.unit_id};
    // Stays null without a key or a cache; the probe then has no earlier data to fall back on.
    std::shared_ptr<const hid::ProbeCacheEntry> cached;
    if (key && in.cache != nullptr) cached = hid::lookup_probe_cache_entry(*in.cache, *key);

    auto bounded = co_await probe_with_cache_within(*in.clock, in.budgets.slot_probe_timeout, key, in.started, in.channel,
                                                   cached, in.listener, record.online, record.slot);
    if (bounded.timed_out) {
        log::debug(kBoltProbeTarget, "Bolt slot probe timed out; using cached data if available",
                   {{"slot", unsigned{record.slot}}, {"budget", runtime::duration_text(in.budgets.slot_probe_timeout)}});
    }
    hid::ProbedFeatures features = std::move(bounded.result.features);
    CacheUpdate update = std::move(bounded.result.update);

    // A probed Unknown counts as no answer, so the kind from the receiver's register is still used
    // below in that case.
    const bool probed_kind = features.kind && *features.kind != DeviceKind::Unknown;
    // The disagreement is logged only when the result is to be stored and persisted, so a plain
    // cache hit does not repeat the message on every pass.
    if (probed_kind && update.kind == CacheUpdateKind::StoreAndPersist && record.register_kind != DeviceKind::Unknown &&
        *features.kind != record.register_kind) {
        log::debug(kBoltProbeTarget, "device-kind sources disagree — trusting 0x0005",
                   {{"slot", unsigned{record.slot}},
                    {"register_kind", core::config::device_kind_name(record.register_kind)},
                    {"probed", core::config::device_kind_name(*features.kind)}});
    }
    core::hid::PairedDevice device;
    device.slot = record.slot;
    device.codename = std::move(record.name);
    device.wpid = record.wpid;
    device.kind = probed_kind ? *features.kind : record.register_kind;
    device.online = record.online;
    device.battery = std::move(features.battery);
    device.model_info = std::move(features.model_info);
    device.capabilities = features.capabilities;
    co_return SlotProbe{std::move(device), std::move(update)};
}

}  // namespace

std::optional<std::string> decode_bolt_slot_name(const std::array<std::uint8_t, 16>& reply) {
    // The text starts at byte 3 of 16, which leaves 13 bytes; kBoltSlotNameMax must not exceed
    // that, as it is what keeps a too large length byte from reading past the array. A length of 5
    // takes bytes 3 to 7.
    const std::size_t length = std::min<std::size_t>(reply[2], kBoltSlotNameMax);
    std::string name(reply.begin() + 3, reply.begin() + 3 + static_cast<std::ptrdiff_t>(length));
    if (!runtime::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// Reads the registers one after another and probes the devices together. Failed uid or count reads
// do not stop it: a missing uid is reported as an empty string, and a missing count rules out a
// Complete outcome.
asio::awaitable<NodeProbeResult> probe_bolt_receiver(BoltProbeInputs in) {
    std::optional<std::string> uid;
    if (auto read = co_await hidpp::read_bolt_receiver_uid(in.channel)) uid = std::move(*read);

    std::optional<std::uint8_t> pairing_count;
    if (auto count = co_await hidpp::request_inventory_reply(in.channel, kReceiverIndex, kRegisterPairingCount, {0, 0, 0}))
        pairing_count = (*count)[1];
    log::debug(kBoltProbeTarget, "receiver reports pairing count",
               {{"pairing_count", core::debug_value(pairing_count, kDebug)}});

    const auto arrivals = co_await collect_arrivals(in);
    log::debug(kBoltProbeTarget, "drained device-arrival events", {{"events", arrivals.size()}});
    std::map<std::uint8_t, Arrival> by_slot;
    // If a slot was announced more than once, the latest announcement wins.
    for (const auto& a : arrivals) by_slot.insert_or_assign(a.device_index, a);

    std::vector<SlotRecord> records;
    for (std::uint8_t slot = 1; slot <= kBoltSlotCount; ++slot) {
        if (auto record = co_await read_slot(in.channel, slot, by_slot)) records.push_back(std::move(*record));
    }
    // Released before the feature probes, so the lock is not held while waiting for devices, which
    // can take up to the slot timeout.
    in.host_lock.reset();  // the register phase is over

    std::vector<asio::awaitable<SlotProbe>> probes;
    probes.reserve(records.size());
    // The probes refer to this coroutine's own inputs, which stay alive because join_all is
    // awaited before the function returns.
    for (auto& record : records) probes.push_back(probe_slot(std::move(record), in));
    auto probed = co_await join_all(std::move(probes));

    NodeProbeResult result;
    core::hid::ReceiverInfo receiver;
    receiver.name = std::string(kBoltReceiverName);
    receiver.receiver_uid = uid.value_or(std::string());
    receiver.usb_ids = {in.candidate.vendor_id, in.candidate.product_id};
    for (auto& slot : probed) {
        receiver.devices.push_back(std::move(slot.device));
        result.cache_updates.push_back(std::move(slot.update));
    }
    const std::size_t found = receiver.devices.size();
    // With a count of 3, three readable slots give Complete and two give ProbeFailed with a
    // warning. An unknown count also gives ProbeFailed, but without the warning.
    if (pairing_count && *pairing_count == found) {
        result.outcome = NodeOutcome::Complete;
    } else {
        if (pairing_count) {
            log::warn(kBoltProbeTarget, "paired-device count mismatch — some slots may be unreadable",
                      {{"expected", unsigned{*pairing_count}}, {"found", found}});
        }
        result.outcome = NodeOutcome::ProbeFailed;
    }
    // The live result is filled in for a failed probe too, so the ledger can still show the
    // devices that were found when it has no better inventory.
    result.live = std::move(receiver);
    co_return result;
}

}  // namespace quilmet::device
