/*
 * Takes over a keyboard's host switch keys, turns their events into host numbers and gives the
 * keys back. discover_host_controls diverts each usable key, or enables analytics events for it,
 * and records its earlier reporting; HostSwitchListener matches incoming events against those
 * records and sends the host on. restore_host_switch_controls writes the earlier settings back and
 * returns the record while work remains, so the caller can try again. The error texts and log
 * helpers serve the same sessions.
 */
#include "quilmet/device/session/host_switch.hpp"

#include <algorithm>

#include "quilmet/hidpp/decoders.hpp"
#include "quilmet/hidpp/reprog_controls.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

namespace step = host_switch_step;

constexpr std::uint16_t kAnalyticsCapable = 0x0400;

// Relies on the three ids in a table being consecutive, as only the first is compared. The
// subtraction wraps, so one bound check covers both sides: an id one below the first gives 65535,
// which is refused, and an id two above it gives the third entry's host.
std::optional<std::uint8_t> table_host(const std::array<EasySwitchKey, 3>& table, std::uint16_t id) {
    const auto offset = static_cast<std::uint16_t>(id - table[0].id);
    if (offset >= table.size()) return std::nullopt;
    return table[offset].host;
}

}  // namespace

// The short text for a HID failure leaves out the underlying error; debug_string includes it.
std::string display_text(const HostSwitchError& error) {
    using E = HostSwitchError;
    struct Visitor {
        std::string operator()(const E::Hid&) const { return "HID transport error"; }
        std::string operator()(const E::KeyboardNotFound&) const { return "configured keyboard is not connected"; }
        std::string operator()(const E::TargetNotFound&) const { return "configured linked device is not connected"; }
        std::string operator()(const E::Hidpp& e) const { return fmt::format("HID++ protocol error: {}", e.text); }
        std::string operator()(const E::TimedOut& e) const {
            return fmt::format("HID++ operation timed out while {}", e.operation);
        }
        std::string operator()(const E::UnsupportedKeyboard&) const {
            return "keyboard exposes no reportable host switch controls";
        }
        std::string operator()(const E::HostSlotEmpty& e) const {
            return fmt::format("host {} is not paired on this device", e.host);
        }
    };
    return std::visit(Visitor{}, error.value);
}

std::string debug_string(const HostSwitchError& error, const core::DebugSpec& spec) {
    using E = HostSwitchError;
    struct Visitor {
        const core::DebugSpec& spec;
        std::string operator()(const E::Hid& e) const {
            return core::DebugWriter(spec, "Hid").raw_item(hid::debug_string(e.error, spec)).finish();
        }
        std::string operator()(const E::KeyboardNotFound&) const { return "KeyboardNotFound"; }
        std::string operator()(const E::TargetNotFound&) const { return "TargetNotFound"; }
        std::string operator()(const E::Hidpp& e) const { return core::DebugWriter(spec, "Hidpp").item(e.text).finish(); }
        std::string operator()(const E::TimedOut& e) const {
            return core::DebugWriter(spec, "TimedOut").field("operation", e.operation).finish();
        }
        std::string operator()(const E::UnsupportedKeyboard&) const { return "UnsupportedKeyboard"; }
        std::string operator()(const E::HostSlotEmpty& e) const {
            return core::DebugWriter(spec, "HostSlotEmpty").field("host", e.host).finish();
        }
    };
    return std::visit(Visitor{spec}, error.value);
}

// The control id is tried first, and the task id decides only when that finds no host.
std::optional<std::uint8_t> easy_switch_host(std::uint16_t cid, std::uint16_t task_id) {
    if (auto host = table_host(EASY_SWITCH_CONTROL_IDS, cid)) return host;
    return table_host(EASY_SWITCH_TASK_IDS, task_id);
}

HostSwitchListener::HostSwitchListener(std::vector<HostSwitchControl> controls, HostPressSender presses,
                                       std::uint8_t device_index, std::uint8_t feature_index)
    : controls_(std::move(controls)),
      presses_(std::move(presses)),
      device_index_(device_index),
      feature_index_(feature_index) {}

// Sends at most one host per message, and none for a message that is already matched or belongs to
// another device index or feature.
void HostSwitchListener::match_host_switch_control(const hidpp::HidppMessage& message, bool matched) {
    if (matched) return;
    const auto event =
        hidpp::match_feature_notification(hidpp::V20Message::from_hidpp(message), device_index_, feature_index_);
    if (!event) return;
    // Both event kinds are gathered into one zero-filled array, so the search below needs no
    // separate cases. The copies rely on neither event holding more than five ids.
    std::array<std::uint16_t, 5> candidates{};
    if (const auto* buttons = std::get_if<hidpp::ReprogControlsEvent::DivertedButtons>(&event->value)) {
        std::copy(buttons->control_ids.begin(), buttons->control_ids.end(), candidates.begin());
    } else if (const auto* keys = std::get_if<hidpp::ReprogControlsEvent::AnalyticsKeys>(&event->value)) {
        for (std::size_t i = 0; i < keys->keys.size(); ++i) candidates[i] = keys->keys[i].control_id;
    } else {
        return;
    }
    // The order of the records decides, not the order in the event: if two recorded keys are
    // reported together, the one discovered first wins.
    for (const auto& control : controls_) {
        if (control.cid == 0) continue;  // an empty slot names no control
        if (std::find(candidates.begin(), candidates.end(), control.cid) == candidates.end()) continue;
        (void)presses_.send(control.host);
        return;
    }
}

asio::awaitable<Result<void, HostSwitchError>> restore_host_control_reporting(const HostSwitchControl& control,
                                                                              const hidpp::FeatureHandle& reprog) {
    // Sets only the fields that the takeover changed for this kind of key. A setting the device
    // did not report goes back to false, which ends the takeover.
    ControlReporting back;
    back.cid = control.cid;
    if (control.analytics) {
        back.analytics_key_events = control.reporting.analytics_key_events.value_or(false);
    } else {
        back.divert = control.reporting.divert.value_or(false);
        back.raw_xy = control.reporting.raw_xy.value_or(false);
    }
    auto written = co_await host_switch_step_timeout(reprog.channel()->clock(), step::kRestoreControl,
                                                     reprog_set_control_reporting(reprog, back));
    if (!written) co_return err(std::move(written).error());
    co_return ok;
}

// Returns nothing once every control is back, and otherwise the whole record for a later attempt.
// That attempt also rewrites controls that were already restored, which sets the same values
// again.
asio::awaitable<std::optional<HostSwitchRestore>> restore_host_switch_controls(HostSwitchRestore restore,
                                                                               const ChannelRouteTable& table) {
    auto channel = find_route_channel(table, restore.route);
    if (!channel) co_return restore;
    // Without force, nothing is written while the route still uses the session's own channel. A
    // different channel in the table, or a session channel that no longer exists, lets the restore
    // go on.
    if (!restore.force) {
        auto session = restore.session_channel.lock();
        if (session && session == channel) co_return restore;
    }
    const std::uint8_t index = core::hid::route_device_index(restore.route);
    const auto handle = hidpp::get_reprog_controls_handle(channel, index, restore.feature_index);
    bool complete = true;
    // Each control gets two tries, and a failure does not stop the others from being given back.
    for (const auto& control : restore.controls) {
        auto first = co_await restore_host_control_reporting(control, handle->handle());
        if (first) continue;
        auto second = co_await restore_host_control_reporting(control, handle->handle());
        if (second) continue;
        log::debug(kHostSwitchTarget, "could not restore host switch control",
                   {{"error", fmt::format("{:?}", second.error())}, {"cid", control_id_text(control.cid)}});
        complete = false;
    }
    // The channel may have been replaced during the writes. Their success then says nothing about
    // the route's present channel, so the record is kept.
    if (complete && channel_still_current(table, restore.route, channel.get())) co_return std::nullopt;
    co_return restore;
}

// On an error, `records` still holds the keys taken so far, and the caller has to restore them.
asio::awaitable<Result<void, HostSwitchError>> discover_host_controls(const hidpp::FeatureHandle& reprog,
                                                                      std::vector<HostSwitchControl>& records) {
    const runtime::Clock& clock = reprog.channel()->clock();
    auto count = co_await host_switch_step_timeout(clock, step::kReadControlCount, hidpp::get_reprog_control_count(reprog));
    if (!count) co_return err(std::move(count).error());
    for (unsigned i = 0; i < *count; ++i) {
        auto info = co_await host_switch_step_timeout(clock, step::kReadControlInfo,
                                                      hidpp::get_reprog_control_info(reprog, static_cast<std::uint8_t>(i)));
        if (!info) co_return err(std::move(info).error());
        const auto host = easy_switch_host(info->cid, info->task_id);
        if (!host) continue;
        const bool divertable = (info->flags & hidpp::kControlFlagDivertable) != 0;
        const bool analytics = (info->flags & kAnalyticsCapable) != 0;
        log::debug(kHostSwitchTarget, "host switch control discovered",
                   {{"cid", control_id_text(info->cid)},
                    {"task_id", control_id_text(info->task_id)},
                    {"host", unsigned{*host}},
                    {"divertable", divertable},
                    {"analytics", analytics}});
        // A key that can neither be diverted nor send analytics events cannot report presses, so
        // it is left untouched and unrecorded.
        if (!divertable && !analytics) continue;
        // Read before the takeover, because afterwards the device would report the changed
        // settings as its own.
        auto reporting = co_await host_switch_step_timeout(clock, step::kReadControlReporting,
                                                           reprog_get_control_reporting(reprog, info->cid));
        if (!reporting) co_return err(std::move(reporting).error());
        // Recorded before the write, so a key whose write fails is still given back.
        records.push_back(HostSwitchControl{*reporting, info->cid, !divertable, *host});
        // Diversion wins when a key supports both. The record's analytics flag is set only for
        // keys without diversion, so the restore undoes the same fields that are set here.
        ControlReporting takeover;
        takeover.cid = info->cid;
        if (divertable) {
            takeover.divert = true;
            takeover.raw_xy = false;
        } else {
            takeover.analytics_key_events = true;
        }
        auto written = co_await host_switch_step_timeout(clock, divertable ? step::kDivertControl : step::kEnableAnalytics,
                                                         reprog_set_control_reporting(reprog, takeover));
        if (!written) co_return err(std::move(written).error());
    }
    co_return ok;
}

void log_host_switch_link_active(const core::hid::DeviceRoute& route, std::size_t controls) {
    log::info(kHostSwitchTarget, "host switch link active",
              {{"route", core::hid::fmt_device_route(route)}, {"controls", controls}});
}

void log_host_switch_channel_replaced(const core::hid::DeviceRoute& route) {
    log::info(kHostSwitchTarget, "inventory replaced or removed host-switch channel",
              {{"route", core::hid::fmt_device_route(route)}});
}

}  // namespace quilmet::device
