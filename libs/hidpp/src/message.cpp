/*
 * Builds, parses and frames HID++ messages. A message keeps its device index, two header bytes and
 * parameters in one buffer sized for the long form, plus a flag telling short from long. The
 * report id is not stored: from_report strips it and frame puts it back according to the flag.
 */
#include "quilmet/hidpp/message.hpp"

#include <algorithm>

namespace quilmet::hidpp {

HidppMessage HidppMessage::make_short(const std::array<std::uint8_t, kShortMessageLen>& bytes) {
    HidppMessage m;
    std::copy(bytes.begin(), bytes.end(), m.bytes_.begin());
    return m;
}

HidppMessage HidppMessage::make_long(const std::array<std::uint8_t, kLongMessageLen>& bytes) {
    HidppMessage m;
    m.long_ = true;
    m.bytes_ = bytes;
    return m;
}

namespace {
HidppMessage build(bool is_long, std::uint8_t device_index, std::uint8_t byte1, std::uint8_t byte2,
                   std::span<const std::uint8_t> params) {
    std::array<std::uint8_t, kLongMessageLen> bytes{};
    bytes[0] = device_index;
    bytes[1] = byte1;
    bytes[2] = byte2;
    // Three bytes go to the header, which leaves a short message room for 3 parameters. Surplus
    // parameters are dropped without notice and missing ones stay zero, so {0x02} becomes 02 00
    // 00.
    std::size_t room = (is_long ? kLongMessageLen : kShortMessageLen) - 3;
    std::copy_n(params.begin(), std::min(room, params.size()), bytes.begin() + 3);
    if (is_long) return HidppMessage::make_long(bytes);
    std::array<std::uint8_t, kShortMessageLen> short_bytes{};
    std::copy_n(bytes.begin(), kShortMessageLen, short_bytes.begin());
    return HidppMessage::make_short(short_bytes);
}
}  // namespace

HidppMessage HidppMessage::make_short(std::uint8_t device_index, std::uint8_t byte1, std::uint8_t byte2,
                                      std::span<const std::uint8_t> params) {
    return build(false, device_index, byte1, byte2, params);
}

HidppMessage HidppMessage::make_long(std::uint8_t device_index, std::uint8_t byte1, std::uint8_t byte2,
                                     std::span<const std::uint8_t> params) {
    return build(true, device_index, byte1, byte2, params);
}

// Length and report id must agree, so a long id on a short-sized report gives nullopt. The size is
// compared first, which keeps report[0] from being read on an empty report.
std::optional<HidppMessage> HidppMessage::from_report(std::span<const std::uint8_t> report) {
    if (report.size() == kLongReportLen && report[0] == kLongReportId) {
        HidppMessage m;
        m.long_ = true;
        std::copy(report.begin() + 1, report.end(), m.bytes_.begin());
        return m;
    }
    if (report.size() == kShortReportLen && report[0] == kShortReportId) {
        HidppMessage m;
        std::copy(report.begin() + 1, report.end(), m.bytes_.begin());
        return m;
    }
    return std::nullopt;
}

HidppMessage HidppMessage::widened() const {
    HidppMessage m = *this;
    // Only the flag changes; frame then uses the long id and length for the same header and
    // parameters.
    m.long_ = true;
    return m;
}

FramedReport HidppMessage::frame() const {
    FramedReport r;
    r.bytes[0] = long_ ? kLongReportId : kShortReportId;
    auto b = bytes();
    std::copy(b.begin(), b.end(), r.bytes.begin() + 1);
    r.len = b.size() + 1;
    return r;
}

}  // namespace quilmet::hidpp
