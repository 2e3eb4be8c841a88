#pragma once
// The one UTF-8 check of the code base: configuration text, device-supplied names, RPC texts,
// the system's language list. Ill-formed input is described the way the RPC failure texts need:
// where the valid prefix ends and how long the ill-formed part is (its maximal subpart, as
// Unicode recommends), or that the input ends inside a sequence.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilmet::runtime {

struct Utf8Error {
    std::size_t valid_up_to = 0;
    // The length of the ill-formed sequence; none when the input ends inside a sequence.
    std::optional<std::uint8_t> error_len;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

std::optional<Utf8Error> validate_utf8(std::string_view bytes);
inline std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) {
    return validate_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes); }
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) { return !validate_utf8(bytes); }

// The text with every ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quilmet::runtime
