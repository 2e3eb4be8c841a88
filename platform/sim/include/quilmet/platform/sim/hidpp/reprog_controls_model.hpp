#pragma once
// The reprogrammable controls of a simulated device (0x1B04): the control list answers
// functions 0 and 1, the reporting state functions 2 (read) and 3 (write, echoed). A write
// changes only the flags it marks valid, and the next read returns them. Only diverted controls
// and controls with analytics key events on notify: a press or release of any other control
// acts natively and sends nothing.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quilmet/platform/sim/hidpp/frame.hpp"

namespace quilmet::platform::sim::hidpp {

struct ReprogControl {
    std::uint16_t cid = 0;
    std::uint16_t task = 0;
    std::uint8_t flags = 0;
    std::uint8_t position = 0;
    std::uint8_t group = 0;
    std::uint8_t group_mask = 0;
    std::uint8_t additional_flags = 0;
};

// Capability bits a reporting write needs before it may turn a flag on (flags | additional << 8).
inline constexpr std::uint16_t kControlDivertable = 0x0020;
inline constexpr std::uint16_t kControlPersistentlyDivertable = 0x0040;
inline constexpr std::uint16_t kControlRawXy = 0x0100;
inline constexpr std::uint16_t kControlForceRawXy = 0x0200;
inline constexpr std::uint16_t kControlAnalyticsKeyEvents = 0x0400;
inline constexpr std::uint16_t kControlRawWheel = 0x0800;

struct ControlReportingState {
    bool divert = false;
    bool persist = false;
    bool raw_xy = false;
    bool force_raw_xy = false;
    bool analytics_key_events = false;
    bool raw_wheel = false;
    std::uint16_t remap = 0;  // 0: not remapped
    friend bool operator==(const ControlReportingState&, const ControlReportingState&) = default;
};

struct ReprogControlsState {
    std::map<std::uint16_t, ControlReportingState> reporting;  // by cid; a listed control missing here has all off
    std::vector<std::uint16_t> held;                          // pressed now, in press order

    ControlReportingState reporting_of(std::uint16_t cid) const;
};

// The answer to 0x1B04 `function`: its natural form and parameters, or nullopt with the error
// code in `error`. An unknown cid or index, or a flag turned on that the control cannot take,
// is InvalidArgument.
std::optional<std::pair<Form, Bytes>> answer_reprog_controls(const std::vector<ReprogControl>& controls,
                                                             ReprogControlsState& state, std::uint8_t function,
                                                             const std::array<std::uint8_t, 16>& params,
                                                             std::uint8_t& error);

// Parameters of the diverted-buttons notification: the held controls that are diverted, the
// first four in press order, 0 for an empty place.
std::array<std::uint8_t, 8> diverted_buttons_params(const ReprogControlsState& state);

}  // namespace quilmet::platform::sim::hidpp
