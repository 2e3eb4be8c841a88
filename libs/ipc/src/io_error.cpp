/*
 * Maps failures onto the portable IoErrorKind set and carries them between peers. Operating system
 * codes and decode failures both become IoErrorKind values here, and an RpcServerError travels as
 * the number of its kind followed by a detail text. Numbers outside the known range turn into
 * Other in both directions, so an unknown kind does not make the message unreadable.
 */
#include "quilmet/ipc/io_error.hpp"

#include <cerrno>

namespace quilmet::ipc {

std::string_view io_error_kind_description(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::ConnectionRefused: return "connection refused";
        case IoErrorKind::ConnectionReset: return "connection reset";
        case IoErrorKind::ConnectionAborted: return "connection aborted";
        case IoErrorKind::NotConnected: return "not connected";
        case IoErrorKind::AddrInUse: return "address in use";
        case IoErrorKind::AddrNotAvailable: return "address not available";
        case IoErrorKind::BrokenPipe: return "broken pipe";
        case IoErrorKind::AlreadyExists: return "already exists";
        case IoErrorKind::WouldBlock: return "would block";
        case IoErrorKind::InvalidInput: return "invalid input";
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::TimedOut: return "timed out";
        case IoErrorKind::WriteZero: return "write zero";
        case IoErrorKind::Interrupted: return "interrupted";
        case IoErrorKind::Other: return "other";
        case IoErrorKind::UnexpectedEof: return "unexpected end of input";
    }
    // Reached when kind holds a number that matches no enumerator, which a cast can produce.
    return "other";
}

IoErrorKind io_error_kind_from_error_code(const std::error_code& code) {
    // The switch below compares errno numbers, which on POSIX belong to these two categories.
    // Another category may use 2 for something unrelated, and without this test it would come out
    // as NotFound.
    if (code.category() != std::system_category() && code.category() != std::generic_category())
        return IoErrorKind::Other;
    switch (code.value()) {
        case ENOENT: return IoErrorKind::NotFound;
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK has the same number as EAGAIN, so a second label for it would not
        // compile.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        default: return IoErrorKind::Other;
    }
}

IoError io_error_from_decode(const DecodeError& error) { return IoError{IoErrorKind::InvalidData, error.message}; }

void encode(Writer& w, const RpcServerError& v) {
    const auto number = static_cast<std::uint32_t>(v.kind);
    // The enumerator's number is the wire value, so reordering IoErrorKind changes what a peer
    // understands.
    w.write_varint(number < IO_ERROR_KIND_COUNT ? number : static_cast<std::uint32_t>(IoErrorKind::Other));
    w.write_text(v.detail);
}

DecodeStatus decode(Reader& r, RpcServerError& v) {
    std::uint32_t number = 0;
    QUILMET_TRY_VOID(r.read_u32(number));
    // The range test comes before the cast, so v.kind ends up holding a number below
    // IO_ERROR_KIND_COUNT. The detail text is still read afterwards.
    v.kind = number < IO_ERROR_KIND_COUNT ? static_cast<IoErrorKind>(number) : IoErrorKind::Other;
    return r.read_text(v.detail);
}

}  // namespace quilmet::ipc
