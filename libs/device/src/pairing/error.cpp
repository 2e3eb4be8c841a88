/*
 * Renders a pairing error in three forms: a sentence for display, a debug string and a failure for
 * RPC. Each form visits the error's variant with one lambda per alternative, so a new alternative
 * without a matching lambda stops the build instead of falling through. The RPC form borrows the
 * display sentence for errors that it gives no kind of their own.
 */
#include "quilmet/device/pairing/error.hpp"

namespace quilmet::device {

namespace {

// Joins several lambdas into one callable by inheriting from them. The using declaration brings
// their call operators into one overload set; without it the call in std::visit would be
// ambiguous.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using E = PairingSessionError;

}  // namespace

// The receiver's code is printed with two hex digits, as the width 4 in the format counts the 0x
// prefix: code 5 reads 0x05.
std::string display_text(const PairingSessionError& error) {
    return std::visit(
        Overloaded{
            [](const E::Hid& e) { return fmt::format("HID transport error: {}", e.text); },
            [](const E::ReceiverNotFound&) { return std::string("no supported pairing-capable receiver found"); },
            [](const E::Register& e) { return fmt::format("receiver register access failed: {}", e.text); },
            [](const E::Timeout&) { return std::string("pairing timed out"); },
            [](const E::Device& e) { return fmt::format("receiver reported pairing error {:#04x}", e.code); },
            [](const E::Cancelled&) { return std::string("pairing was cancelled"); },
            [](const E::UnsupportedCommand&) {
                return std::string("pairing command is not supported by the active receiver");
            },
            [](const E::MalformedNotification& e) { return fmt::format("malformed pairing notification ({})", e.field); },
        },
        error.value);
}

std::string debug_string(const PairingSessionError& error, const core::DebugSpec& spec) {
    return std::visit(Overloaded{
                          [&](const E::Hid& e) { return core::DebugWriter(spec, "Hid").item(e.text).finish(); },
                          [&](const E::ReceiverNotFound&) { return std::string("ReceiverNotFound"); },
                          [&](const E::Register& e) { return core::DebugWriter(spec, "Register").item(e.text).finish(); },
                          [&](const E::Timeout&) { return std::string("Timeout"); },
                          [&](const E::Device& e) { return core::DebugWriter(spec, "Device").item(e.code).finish(); },
                          [&](const E::Cancelled&) { return std::string("Cancelled"); },
                          [&](const E::UnsupportedCommand&) { return std::string("UnsupportedCommand"); },
                          [&](const E::MalformedNotification& e) {
                              return core::DebugWriter(spec, "MalformedNotification").item(e.field).finish();
                          },
                      },
                      error.value);
}

// Takes the error by value so that the texts can be moved out of it. The last two lambdas read the
// whole error again through their capture, which works because their branches have moved nothing.
core::hid::PairingFailure pairing_session_error_to_rpc_error(PairingSessionError error) {
    using F = core::hid::PairingFailure;
    return std::visit(Overloaded{
                          [](E::Hid& e) { return F::hid(std::move(e.text)); },
                          [](E::ReceiverNotFound&) { return F::of(F::Kind::ReceiverNotFound); },
                          [](E::Register& e) { return F::reg(std::move(e.text)); },
                          [](E::Timeout&) { return F::of(F::Kind::Timeout); },
                          [](E::Device& e) { return F::receiver_reported(e.code); },
                          [](E::Cancelled&) { return F::of(F::Kind::Cancelled); },
                          [&](E::UnsupportedCommand&) { return F::hid(display_text(error)); },
                          [&](E::MalformedNotification&) { return F::hid(display_text(error)); },
                      },
                      error.value);
}

}  // namespace quilmet::device
