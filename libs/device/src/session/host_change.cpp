/*
 * Moves a device to another host in two stages. prepare_host_change opens the device, reads its
 * host count and current host, and refuses a host that is out of range or known to be empty;
 * write_current_host then takes the resulting HostChange and sends the switch, if one is needed.
 * Each exchange with the device runs under a timeout tied to a named step, so a silent device ends
 * in an error instead of a hang.
 */
#include "quilmet/device/session/host_change.hpp"

#include "quilmet/hidpp/device.hpp"
#include "quilmet/hidpp/root.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

namespace step = host_switch_step;

constexpr std::uint16_t kChangeHostId = 0x1814;
constexpr std::uint16_t kHostsInfoId = 0x1815;

// 0x1815 getHostInfo: the slot's status (0 empty, 1 paired); above 1, or a bus type above 5,
// is an answer this code does not know.
asio::awaitable<Result<std::uint8_t, hidpp::FeatureError>> read_slot_status(hidpp::FeatureHandle hosts_info,
                                                                            std::uint8_t host) {
    auto reply = co_await hidpp::call_feature_function(std::move(hosts_info), 1, {host, 0, 0});
    if (!reply) co_return err(std::move(reply).error());
    // Rejecting unknown values as an error keeps them from being read as an empty slot; the caller
    // then lets the switch go ahead.
    if (reply->param(1) > 1 || reply->param(2) > 5) co_return err(hidpp::FeatureError(hidpp::FeatureError::UnsupportedResponse{}));
    co_return reply->param(1);
}

// setCurrentHost, written straight to the transport: nothing is registered, nothing awaited.
asio::awaitable<Result<void, hidpp::FeatureError>> send_set_current_host(hidpp::FeatureHandle handle,
                                                                         std::uint8_t host) {
    const std::shared_ptr<hidpp::HidppChannel> channel = handle.channel();
    const hidpp::V20Header header = hidpp::build_v20_header(handle, 1);
    std::optional<hidpp::V20Message> message;
    // The short report is preferred and the long one is the fallback; a channel with neither fails
    // before anything is sent.
    if (channel->supports_short_reports()) {
        message = hidpp::V20Message::make_short(header, {host, 0, 0});
    } else if (channel->supports_long_reports()) {
        message = hidpp::V20Message::make_long(header, {host});
    } else {
        co_return err(hidpp::FeatureError(hidpp::HidppError(hidpp::HidppError::MessageTypeNotSupported{})));
    }
    // A device that changes host may leave this link before it could answer, so only the outcome
    // of the send is checked.
    auto sent = co_await hidpp::send_hidpp_message(std::nullopt, *channel, message->to_hidpp());
    if (!sent) co_return err(hidpp::FeatureError(std::move(sent).error()));
    co_return ok;
}

}  // namespace

// Sends only queries and leaves the switch itself to write_current_host, so a caller can drop the
// result without having moved the device.
asio::awaitable<Result<HostChange, HostSwitchError>> prepare_host_change(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                         std::uint8_t device_index, std::uint8_t host) {
    const runtime::Clock& clock = channel->clock();
    auto device =
        co_await host_switch_step_timeout(clock, step::kOpenHostChangeDevice, hidpp::open_hidpp_device(channel, device_index));
    if (!device) co_return err(std::move(device).error());
    auto found = co_await host_switch_step_timeout(clock, step::kLocateChangeHost,
                                                   hidpp::root_get_feature(*device->root(), kChangeHostId));
    if (!found) co_return err(std::move(found).error());
    // Without this feature no switch is possible, so its absence is an error, unlike that of
    // HostsInfo below.
    if (!*found) co_return err(HostSwitchError(HostSwitchError::Hidpp{"ChangeHost is unsupported"}));
    auto handle = device->insert_feature<hidpp::feature::ChangeHost>((*found)->index);

    auto info = co_await host_switch_step_timeout(clock, step::kReadCurrentHost,
                                                  hidpp::call_feature_function(*handle, 0, {0, 0, 0}));
    if (!info) co_return err(std::move(info).error());
    const std::uint8_t count = info->param(0);
    const std::uint8_t current = info->param(1);
    // Hosts count from zero: with a count of 3, hosts 0 to 2 pass and 3 is refused.
    if (host >= count) {
        co_return err(HostSwitchError(
            HostSwitchError::Hidpp{fmt::format("host {} is outside device host count {}", host, count)}));
    }
    HostChange change{handle, device_index, host, host != current};
    // A device already on the requested host skips the slot check and returns a change that will
    // write nothing.
    if (!change.change_needed) co_return change;

    auto hosts_info = co_await host_switch_step_timeout(clock, step::kLocateHostsInfo,
                                                        hidpp::root_get_feature(*device->root(), kHostsInfoId));
    // From here on a failed or timed-out query does not block the switch. The slot status is an
    // extra check, and only a clear answer of 0 refuses the host.
    if (!hosts_info) {
        log::debug(kHostSwitchTarget, "hosts-info lookup failed; treating the slot as usable",
                   {{"host", unsigned{host}}, {"error", fmt::format("{}", hosts_info.error())}});
        co_return change;
    }
    if (!*hosts_info) co_return change;
    auto slots = device->insert_feature<hidpp::feature::HostsInfo>((*hosts_info)->index);
    auto status = co_await host_switch_step_timeout(clock, step::kReadSlotStatus, read_slot_status(*slots, host));
    if (!status) {
        log::debug(kHostSwitchTarget, "host slot status is unreadable; treating the slot as usable",
                   {{"host", unsigned{host}}, {"error", fmt::format("{}", status.error())}});
        co_return change;
    }
    if (*status == 0) co_return err(HostSwitchError(HostSwitchError::HostSlotEmpty{host}));
    co_return change;
}

// True means the switch was sent, not that the device confirmed it; false means the device was
// already on that host and nothing was written.
asio::awaitable<Result<bool, HostSwitchError>> write_current_host(HostChange change) {
    if (!change.change_needed) {
        log::debug(kHostSwitchTarget, "device already uses requested host",
                   {{"device_index", unsigned{change.device_index}}, {"host", unsigned{change.host}}});
        co_return false;
    }
    const hidpp::FeatureHandle handle = *change.handle;
    // The change must come from a successful prepare_host_change, since its handle is dereferenced
    // without a check.
    auto written = co_await host_switch_step_timeout(handle.channel()->clock(), step::kWriteCurrentHost,
                                                     send_set_current_host(handle, change.host));
    if (!written) co_return err(std::move(written).error());
    co_return true;
}

void log_keyboard_host_switched(std::uint8_t host, const core::hid::DeviceRoute& route) {
    log::debug(kHostSwitchTarget, "keyboard host switched",
               {{"host", unsigned{host}}, {"route", core::hid::fmt_device_route(route)}});
}

}  // namespace quilmet::device
