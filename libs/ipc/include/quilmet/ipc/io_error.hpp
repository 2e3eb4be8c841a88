#pragma once
// I/O failures of a connection, and the error branch of a response envelope that carries one.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "quilmet/ipc/codec.hpp"

namespace quilmet::ipc {

// The I/O error categories, in the order of their wire numbers.
enum class IoErrorKind : std::uint8_t {
    NotFound = 0,
    PermissionDenied = 1,
    ConnectionRefused = 2,
    ConnectionReset = 3,
    ConnectionAborted = 4,
    NotConnected = 5,
    AddrInUse = 6,
    AddrNotAvailable = 7,
    BrokenPipe = 8,
    AlreadyExists = 9,
    WouldBlock = 10,
    InvalidInput = 11,
    InvalidData = 12,
    TimedOut = 13,
    WriteZero = 14,
    Interrupted = 15,
    Other = 16,
    UnexpectedEof = 17,
};

inline constexpr std::uint32_t IO_ERROR_KIND_COUNT = 18;

// "not found", "timed out", ...
std::string_view io_error_kind_description(IoErrorKind kind);
// Any category the table does not know is `Other`.
IoErrorKind io_error_kind_from_error_code(const std::error_code& code);

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// A decode failure reaches the connection as invalid data carrying the decoder's text.
IoError io_error_from_decode(const DecodeError& error);

// The error branch of a response envelope.
struct RpcServerError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string detail;
    friend bool operator==(const RpcServerError&, const RpcServerError&) = default;
};

void encode(Writer& w, const RpcServerError& v);
// Numbers of 18 and more read as `Other`.
DecodeStatus decode(Reader& r, RpcServerError& v);

}  // namespace quilmet::ipc

template <>
struct fmt::formatter<quilmet::ipc::IoError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::ipc::IoError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};

template <>
struct fmt::formatter<quilmet::ipc::RpcServerError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::ipc::RpcServerError& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}: {}", quilmet::ipc::io_error_kind_description(e.kind), e.detail);
    }
};
