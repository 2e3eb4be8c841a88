#pragma once
// Receiver unique ids compare with ASCII letters folded: a route's uid may come from a route key,
// which is lower-cased, while Unifying receivers report upper-case hex.

#include <algorithm>
#include <string_view>

namespace quilmet::device::detail {

inline bool receiver_uid_equal(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; };
    return std::ranges::equal(a, b, {}, fold, fold);
}

}  // namespace quilmet::device::detail
