#pragma once
// One HID++ message and its wire framing: short = report 0x10 (7 bytes), long = report 0x11
// (20 bytes). Byte 0 is the device index, byte 1 the feature index (2.0) or sub id (1.0), byte 2
// the function|software id (2.0) or register address (1.0), then 3 or 16 parameter bytes.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quilmet::hidpp {

inline constexpr std::uint8_t kShortReportId = 0x10;
inline constexpr std::uint8_t kLongReportId = 0x11;
inline constexpr std::size_t kShortMessageLen = 6;
inline constexpr std::size_t kLongMessageLen = 19;
inline constexpr std::size_t kShortReportLen = 7;
inline constexpr std::size_t kLongReportLen = 20;

// The first three bytes of a message: the key under which requests are matched and parked.
using Header = std::array<std::uint8_t, 3>;

// The receiver itself (or a directly attached device).
inline constexpr std::uint8_t kReceiverIndex = 0xFF;

// Whether an answer's device index fits its request's: the same index, or, where `index_zero`
// holds (a node that is not a receiver), 0x00 for a request at 0xFF, as some directly attached
// Bluetooth devices answer.
constexpr bool answer_index_matches(std::uint8_t request_index, std::uint8_t answer_index, bool index_zero) {
    return answer_index == request_index || (index_zero && request_index == kReceiverIndex && answer_index == 0x00);
}

// A framed report, kept inline: no allocation per send.
struct FramedReport {
    std::array<std::uint8_t, kLongReportLen> bytes{};
    std::size_t len = 0;
    std::span<const std::uint8_t> span() const { return {bytes.data(), len}; }
};

class HidppMessage {
public:
    // A short message of all zero bytes.
    HidppMessage() = default;

    static HidppMessage make_short(const std::array<std::uint8_t, kShortMessageLen>& bytes);
    static HidppMessage make_long(const std::array<std::uint8_t, kLongMessageLen>& bytes);
    // Header plus parameters; missing parameters are zero, extra ones (beyond 3 / 16) ignored.
    static HidppMessage make_short(std::uint8_t device_index, std::uint8_t byte1, std::uint8_t byte2,
                                   std::span<const std::uint8_t> params = {});
    static HidppMessage make_long(std::uint8_t device_index, std::uint8_t byte1, std::uint8_t byte2,
                                  std::span<const std::uint8_t> params = {});

    // A whole report: 0x10 with 7 bytes or 0x11 with 20 bytes; anything else is not HID++.
    static std::optional<HidppMessage> from_report(std::span<const std::uint8_t> report);

    bool is_long() const { return long_; }
    // The 6 or 19 message bytes.
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), long_ ? kLongMessageLen : kShortMessageLen}; }
    std::uint8_t device_index() const { return bytes_[0]; }
    std::uint8_t byte1() const { return bytes_[1]; }
    std::uint8_t byte2() const { return bytes_[2]; }
    Header header() const { return {bytes_[0], bytes_[1], bytes_[2]}; }
    // 3 or 16 parameter bytes.
    std::span<const std::uint8_t> params() const { return bytes().subspan(3); }

    // The same message in long form: the 6 bytes, then 13 zero bytes.
    HidppMessage widened() const;
    FramedReport frame() const;

    // Same form and same bytes.
    friend bool operator==(const HidppMessage&, const HidppMessage&) = default;

private:
    bool long_ = false;
    // Bytes past the short form stay zero in a short message, so comparison and widening are plain.
    std::array<std::uint8_t, kLongMessageLen> bytes_{};
};

}  // namespace quilmet::hidpp

// "[10, ff, 00]": lower-case two-digit hex, as report payloads are logged.
template <>
struct fmt::formatter<quilmet::hidpp::HidppMessage> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto format(const quilmet::hidpp::HidppMessage& m, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}[{:02x}]", m.is_long() ? "long" : "short", fmt::join(m.bytes(), ", "));
    }
};
