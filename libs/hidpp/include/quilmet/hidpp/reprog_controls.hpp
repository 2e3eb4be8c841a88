#pragma once
// ReprogControls (0x1B04): the number of reprogrammable controls and one control's description.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hidpp {

inline constexpr std::uint16_t kReprogControlsFeatureId = 0x1B04;

// Control flag bits (flag byte low, additional flag byte high).
inline constexpr std::uint16_t kControlFlagDivertable = 0x0020;
inline constexpr std::uint16_t kControlFlagRawXy = 0x0100;

struct ReprogControlInfo {
    std::uint16_t cid = 0;      // P0 P1
    std::uint16_t task_id = 0;  // P2 P3
    std::uint16_t flags = 0;    // P4 | P8 << 8
    std::uint8_t position = 0;  // P5
    std::uint8_t group = 0;     // P6
    std::uint8_t group_mask = 0;  // P7

    std::uint8_t flag_byte() const { return static_cast<std::uint8_t>(flags & 0xFF); }
    std::uint8_t additional_flag_byte() const { return static_cast<std::uint8_t>(flags >> 8); }
    friend bool operator==(const ReprogControlInfo&, const ReprogControlInfo&) = default;
};

// Function 0: P0.
asio::awaitable<Result<std::uint8_t, FeatureError>> get_reprog_control_count(FeatureHandle reprog_controls);

// Function 1 as a long request (index, then 15 zeros). A short reply leaves what it does not
// carry at 0.
asio::awaitable<Result<ReprogControlInfo, FeatureError>> get_reprog_control_info(FeatureHandle reprog_controls,
                                                                                 std::uint8_t index);

// The device's ReprogControls handle for that channel, device index and feature index: one
// handle, and so one listener, shared by everyone who holds it; made on first use and again
// once every holder let go. No I/O.
std::shared_ptr<feature::ReprogControls5> get_reprog_controls_handle(std::shared_ptr<HidppChannel> channel,
                                                                     std::uint8_t device_index,
                                                                     std::uint8_t feature_index);

// The device's ReprogControls handle, shared with a session that outlives the caller's borrow of
// the channel, with the feature index it was made for. No I/O; cannot fail.
struct ReprogControlsArc {
    std::shared_ptr<feature::ReprogControls5> handle;
    std::uint8_t feature_index = 0;
};
ReprogControlsArc new_reprog_controls_arc(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index,
                                          std::uint8_t feature_index);

}  // namespace quilmet::hidpp
