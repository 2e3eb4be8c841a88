#pragma once
// The IORegistry entry id that names a HID node from enumeration to open and removal.
// Its one-line debug text ("RegistryEntryId(42)") is the node's identity text everywhere else.

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "quilmet/core/debug_fmt.hpp"

namespace quilmet::korvane {

struct RegistryEntryId {
    std::uint64_t value = 0;
    friend bool operator==(const RegistryEntryId&, const RegistryEntryId&) = default;
};

// "RegistryEntryId(N)": the node's identity text.
std::string debug_text(RegistryEntryId id);

// The plain comparison handed to the input runtime.
inline bool registry_entry_id_eq(RegistryEntryId a, RegistryEntryId b) { return a == b; }

}  // namespace quilmet::korvane

template <>
struct fmt::formatter<quilmet::korvane::RegistryEntryId> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(quilmet::korvane::RegistryEntryId v, Ctx& ctx) const {
        if (spec.debug) {
            return fmt::format_to(ctx.out(), "{}",
                                  quilmet::core::DebugWriter(spec, "RegistryEntryId").item(v.value).finish());
        }
        return fmt::format_to(ctx.out(), "{}", v.value);
    }
};
