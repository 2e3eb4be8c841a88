#pragma once
// The failure of a pairing session or an unpair as clients get it. The device side converts its
// own error into this; the RPC codec writes it (13 variants on the wire, the last six without
// names or data).

#include <cstdint>
#include <string>

namespace quilmet::core::hid {

struct PairingFailure {
    enum class Kind : std::uint8_t {
        Hid = 0,  // text
        ReceiverNotFound = 1,
        Register = 2,  // text
        Timeout = 3,
        ReceiverReported = 4,  // the receiver's error code
        Cancelled = 5,
        ReceiverWaitTimedOut = 6,  // unpair timed out waiting for the receiver
        Variant7 = 7,
        Variant8 = 8,
        Variant9 = 9,
        Variant10 = 10,
        Variant11 = 11,
        Variant12 = 12,
    };
    static constexpr std::uint32_t VARIANT_COUNT = 13;

    Kind kind = Kind::ReceiverNotFound;
    std::string message;    // Hid, Register
    std::uint8_t code = 0;  // ReceiverReported

    static PairingFailure hid(std::string message) { return {Kind::Hid, std::move(message), 0}; }
    static PairingFailure reg(std::string message) { return {Kind::Register, std::move(message), 0}; }
    static PairingFailure receiver_reported(std::uint8_t code) { return {Kind::ReceiverReported, {}, code}; }
    static PairingFailure of(Kind kind) { return {kind, {}, 0}; }
    friend bool operator==(const PairingFailure&, const PairingFailure&) = default;
};

}  // namespace quilmet::core::hid
