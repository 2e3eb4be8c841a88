#include "quilmet/runtime/utf8.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quilmet::runtime {

namespace {

// From `from`, the next ill-formed part; none when the rest is well-formed.
std::optional<Utf8Error> next_error(std::string_view bytes, std::size_t from) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Longer input is checked in pieces the macro's 32-bit offsets can hold.
    constexpr std::size_t piece = std::numeric_limits<std::int32_t>::max() / 2;
    std::size_t base = from;
    // Most texts are ASCII: skip it eight bytes at a time.
    while (base + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, data + base, 8);
        if (word & 0x8080808080808080ULL) break;
        base += 8;
    }
    while (base < bytes.size()) {
        const std::size_t remaining = bytes.size() - base;
        // A sequence starting before `stop` ends within `length`: none is cut between pieces.
        const auto length = static_cast<std::int32_t>(std::min(remaining, piece + 3));
        const auto stop = remaining <= piece + 3 ? length : static_cast<std::int32_t>(piece);
        std::int32_t i = 0;
        while (i < stop) {
            const std::int32_t begin = i;
            UChar32 c = 0;
            U8_NEXT(data + base, i, length, c);
            if (c >= 0) continue;
            const std::size_t at = base + static_cast<std::size_t>(begin);
            // The macro stops after the longest prefix of a well-formed sequence; one that runs
            // to the end of the input is incomplete rather than ill-formed.
            const bool incomplete = base + static_cast<std::size_t>(i) == bytes.size() && data[at] >= 0xC2 &&
                                    data[at] <= 0xF4;
            if (incomplete) return Utf8Error{at, std::nullopt};
            return Utf8Error{at, static_cast<std::uint8_t>(i - begin)};
        }
        base += static_cast<std::size_t>(i);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) { return next_error(bytes, 0); }

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t at = 0;
    while (auto bad = next_error(bytes, at)) {
        out.append(bytes.substr(at, bad->valid_up_to - at));
        out.append("\xEF\xBF\xBD");
        if (!bad->error_len) return out;
        at = bad->valid_up_to + *bad->error_len;
    }
    out.append(bytes.substr(at));
    return out;
}

}  // namespace quilmet::runtime
