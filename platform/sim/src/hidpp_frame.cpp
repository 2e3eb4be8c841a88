/*
 * Translates between raw HID++ reports and Frame values, and builds the request, reply and error
 * frames used by the simulated devices. In a report, byte 0 selects the form, bytes 1 to 3 become
 * dev, b1 and b2, and the remainder goes to params.
 */
#include "quilmet/platform/sim/hidpp/frame.hpp"

#include <algorithm>

namespace quilmet::platform::sim::hidpp {

std::optional<Frame> decode_frame(std::span<const std::uint8_t> report) {
    Frame f;
    // Length and id must agree, and length is tested first so that an empty report is never
    // indexed.
    if (report.size() == kShortReportSize && report[0] == kShortReportId) {
        f.form = Form::Short;
    } else if (report.size() == kLongReportSize && report[0] == kLongReportId) {
        f.form = Form::Long;
    } else {
        return std::nullopt;
    }
    f.dev = report[1];
    f.b1 = report[2];
    f.b2 = report[3];
    std::copy(report.begin() + 4, report.end(), f.params.begin());
    return f;
}

Bytes encode_frame(const Frame& frame) {
    const bool is_long = frame.form == Form::Long;
    Bytes out;
    out.reserve(is_long ? kLongReportSize : kShortReportSize);
    out.push_back(is_long ? kLongReportId : kShortReportId);
    out.push_back(frame.dev);
    out.push_back(frame.b1);
    out.push_back(frame.b2);
    // A short report carries three parameters; anything a short frame holds in params[3] and
    // beyond is dropped.
    out.insert(out.end(), frame.params.begin(), frame.params.begin() + (is_long ? 16 : 3));
    return out;
}

Frame short_frame(std::uint8_t dev, std::uint8_t b1, std::uint8_t b2, std::array<std::uint8_t, 3> params) {
    Frame f{Form::Short, dev, b1, b2, {}};
    std::copy(params.begin(), params.end(), f.params.begin());
    return f;
}

Frame long_frame(std::uint8_t dev, std::uint8_t b1, std::uint8_t b2, std::span<const std::uint8_t> params) {
    Frame f{Form::Long, dev, b1, b2, {}};
    // Input past 16 bytes is cut, and fewer bytes leave the rest zero.
    std::copy_n(params.begin(), std::min<std::size_t>(params.size(), 16), f.params.begin());
    return f;
}

Frame reply_to(const Frame& request, Form form) { return Frame{form, request.dev, request.b1, request.b2, {}}; }

Frame error_frame_20(const Frame& request, std::uint8_t code, Form form) {
    // The request's b1 moves to b2, its b2 to params[0], and the code lands in params[1].
    Frame f = short_frame(request.dev, kError20, request.b1, {request.b2, code, 0});
    f.form = form;
    return f;
}

Frame error_frame_10(const Frame& request, std::uint8_t code) {
    return short_frame(request.dev, kError10, request.b1, {request.b2, code, 0});
}

}  // namespace quilmet::platform::sim::hidpp
