#pragma once
// Reporting of reprogrammable controls (0x1B04 functions 2 and 3): read a control's reporting,
// and divert it, give it back or remap it. The number of controls and each control's
// description (functions 0 and 1) are hidpp::get_reprog_control_count and
// hidpp::get_reprog_control_info; the sessions share one hidpp::feature::ReprogControls5 handle
// for all four.
//
// Every failure is the feature call's FeatureError, unchanged; nothing is retried.

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "quilmet/device/session/capture_input.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/hidpp/reprog_controls.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

// cid, task_id, flags (reply byte 4 low, byte 8 high), then reply bytes 5 to 7.
using ControlInfo = hidpp::ReprogControlInfo;

// A control's reporting as read or as to be written. An absent flag is not written (its valid
// bit stays 0); in an echo it is one the device did not mark valid. A read has every flag.
struct ControlReporting {
    std::optional<std::uint16_t> remap;  // 0 on the wire
    std::uint16_t cid = 0;
    std::optional<bool> divert;
    std::optional<bool> persist;
    std::optional<bool> force_raw_xy;
    std::optional<bool> raw_xy;
    std::optional<bool> analytics_key_events;
    std::optional<bool> raw_wheel;
    friend bool operator==(const ControlReporting&, const ControlReporting&) = default;
};

// Function 2's request: cid big-endian, then 0.
std::array<std::uint8_t, 3> encode_control_reporting_read(std::uint16_t cid);
// Function 3's request: cid, flags byte 1, remap, flags byte 2, then zeros.
std::array<std::uint8_t, 16> encode_control_reporting_write(const ControlReporting& reporting);
// A function 2 reply: every flag present, valid bits ignored. A short reply reads 0 past byte 2.
ControlReporting decode_control_reporting(const hidpp::V20Message& reply);
// Function 3's echo: a flag only where its valid bit is set.
ControlReporting decode_control_reporting_echo(const hidpp::V20Message& echo);

asio::awaitable<Result<ControlReporting, hidpp::FeatureError>> reprog_get_control_reporting(
    hidpp::FeatureHandle reprog_controls, std::uint16_t cid);
asio::awaitable<Result<ControlReporting, hidpp::FeatureError>> reprog_set_control_reporting(
    hidpp::FeatureHandle reprog_controls, ControlReporting reporting);

// A control id as log fields show it: "0x" and four lower-case hex digits.
inline std::string control_id_text(std::uint16_t cid) { return fmt::format("{:#06x}", cid); }

// A failed feature call that ends a capture session's setup: Hidpp with the error's debug text.
CaptureError capture_error_from_feature(hidpp::FeatureError error);

}  // namespace quilmet::device
