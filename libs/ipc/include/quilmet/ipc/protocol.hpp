#pragma once
// The protocol's version mark, the method table's names, the kinds of client, and the version
// mismatch a client reports.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/ipc/codec.hpp"

namespace quilmet::ipc {

// The only version mark of the protocol; peers compare it through method 0.
inline constexpr std::uint32_t AGENT_PROTOCOL_VERSION = 35;

inline constexpr std::uint32_t AGENT_METHOD_COUNT = 31;

// "Agent." and the method's name, by its wire index; empty for an index out of the table.
std::string_view method_name(std::uint32_t method_index);

enum class ClientKind : std::uint8_t { Gui = 0, Cli = 1, Overlay = 2 };

template <>
inline constexpr std::uint32_t enum_variant_count<ClientKind> = 3;

// "Gui", "Cli", "Overlay".
std::string_view client_kind_name(ClientKind kind);

using core::config::device_kind_name;

// The agent on the socket speaks another protocol than this program.
struct ProtocolMismatch {
    enum class Kind : std::uint8_t { Older, Newer };
    Kind kind = Kind::Older;
    std::uint32_t agent_version = 0;

    static ProtocolMismatch older(std::uint32_t version) { return {Kind::Older, version}; }
    static ProtocolMismatch newer(std::uint32_t version) { return {Kind::Newer, version}; }
    friend bool operator==(const ProtocolMismatch&, const ProtocolMismatch&) = default;
};

// The agent's version against this program's: none when they are equal.
std::optional<ProtocolMismatch> protocol_mismatch(std::uint32_t agent_version);

}  // namespace quilmet::ipc

// Display and debug ("{:?}", as log fields use it) are both the bare variant name.
template <>
struct fmt::formatter<quilmet::ipc::ClientKind> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(quilmet::ipc::ClientKind k, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", quilmet::ipc::client_kind_name(k));
    }
};

template <>
struct fmt::formatter<quilmet::ipc::ProtocolMismatch> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto format(const quilmet::ipc::ProtocolMismatch& m, Ctx& ctx) const {
        using Kind = quilmet::ipc::ProtocolMismatch::Kind;
        if (m.kind == Kind::Older)
            return fmt::format_to(ctx.out(),
                                  "the agent speaks protocol v{}, older than this client's v{}; it is waiting to "
                                  "be replaced",
                                  m.agent_version, quilmet::ipc::AGENT_PROTOCOL_VERSION);
        return fmt::format_to(ctx.out(),
                              "the agent speaks protocol v{}, newer than this client's v{}; this process needs a "
                              "relaunch",
                              m.agent_version, quilmet::ipc::AGENT_PROTOCOL_VERSION);
    }
};
