#pragma once
// HID++ reports as the simulated hardware reads and writes them: report 0x10 (7 bytes, 3
// parameters) or 0x11 (20 bytes, 16 parameters), after the report id the device index, byte 1
// (feature index or sub id), byte 2 (function|software id or register address) and the parameters.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quilmet::platform::sim::hidpp {

using Bytes = std::vector<std::uint8_t>;

enum class Form : std::uint8_t { Short, Long };

inline constexpr std::uint8_t kShortReportId = 0x10;
inline constexpr std::uint8_t kLongReportId = 0x11;
inline constexpr std::size_t kShortReportSize = 7;
inline constexpr std::size_t kLongReportSize = 20;

inline constexpr std::uint8_t kReceiverIndex = 0xFF;
inline constexpr std::uint8_t kError20 = 0xFF;  // byte 1 of a HID++ 2.0 error frame
inline constexpr std::uint8_t kError10 = 0x8F;  // sub id of a HID++ 1.0 error frame
inline constexpr std::uint8_t kWriteShort = 0x80;
inline constexpr std::uint8_t kReadShort = 0x81;
inline constexpr std::uint8_t kWriteLong = 0x82;
inline constexpr std::uint8_t kReadLong = 0x83;
inline constexpr std::uint8_t kDeviceConnection = 0x41;
// Receivers also send DJ reports: report id 0x20, 15 bytes, no HID++ at all.
inline constexpr std::uint8_t kDjReportId = 0x20;
inline constexpr std::size_t kDjReportSize = 15;

struct Frame {
    Form form = Form::Short;
    std::uint8_t dev = 0;
    std::uint8_t b1 = 0;
    std::uint8_t b2 = 0;
    std::array<std::uint8_t, 16> params{};  // a short frame carries params[0..2]; the rest stay 0

    std::uint8_t function() const { return static_cast<std::uint8_t>(b2 >> 4); }
    std::uint8_t software_id() const { return static_cast<std::uint8_t>(b2 & 0x0F); }
    friend bool operator==(const Frame&, const Frame&) = default;
};

// A written or received report; nullopt unless it is 0x10 with 7 bytes or 0x11 with 20.
std::optional<Frame> decode_frame(std::span<const std::uint8_t> report);
// The report bytes, report id first. A short frame drops params[3..15].
Bytes encode_frame(const Frame& frame);

Frame short_frame(std::uint8_t dev, std::uint8_t b1, std::uint8_t b2, std::array<std::uint8_t, 3> params = {});
Frame long_frame(std::uint8_t dev, std::uint8_t b1, std::uint8_t b2, std::span<const std::uint8_t> params = {});

// The answer frame for `request`: same dev, byte 1 and byte 2, parameters cleared, the given form.
Frame reply_to(const Frame& request, Form form);
// [10] dev FF <feat idx> <fn|sw> <code> 00, or the same as a long report, zero-padded.
Frame error_frame_20(const Frame& request, std::uint8_t code, Form form = Form::Short);
// [10] dev 8F <failed sub id> <address> <code> 00 (for a HID++ 2.0 request: feature index, fn|sw)
Frame error_frame_10(const Frame& request, std::uint8_t code);

// One report a model sends: now (delay 0) or that long after the request that caused it.
// `reply` marks the answer to the request, the one report that fault switches act on.
struct Emission {
    Frame frame;
    std::chrono::nanoseconds delay{0};
    bool reply = false;
};

}  // namespace quilmet::platform::sim::hidpp
