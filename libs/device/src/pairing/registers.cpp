/*
 * Builds the register values for pairing and unpairing and writes them to the receiver itself.
 * Both write functions pass through finish_write, which logs a failed write and turns it into a
 * PairingSessionError.
 */
#include "quilmet/device/pairing/registers.hpp"

#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

// A failure is logged with `message` and keeps only the register error's message text.
asio::awaitable<Result<void, PairingSessionError>> finish_write(asio::awaitable<Result<void, hidpp::RegisterError>> write,
                                                                std::string_view message, std::uint8_t address) {
    // `message` is only a view inside this coroutine, so it must outlive the await; both callers
    // pass string literals.
    auto written = co_await std::move(write);
    if (written) co_return ok;
    const hidpp::RegisterError& e = written.error();
    log::warn(kPairingRegistersTarget, message,
              {{"register", fmt::format("0x{:02x}", address)}, {"e", hidpp::debug_text(e)}});
    co_return err(PairingSessionError::Register{std::string(hidpp::message_text(e))});
}

}  // namespace

hidpp::ShortRegisterValue unifying_unpair_value(std::uint8_t slot) { return {0x03, slot, 0x00}; }

// The value starts zeroed, so the bytes after the slot stay 0: slot 2 gives 03 02 00 and so on.
hidpp::LongRegisterValue bolt_unpair_value(std::uint8_t slot) {
    hidpp::LongRegisterValue v{};
    v[0] = 0x03;
    v[1] = slot;
    return v;
}

// Byte 1 stays 0 and the address starts at byte 2. It must end by byte 7, since auth is written to
// byte 8 afterwards. Byte 9 depends on the kind alone: one value for keyboards, another for
// everything else.
hidpp::LongRegisterValue bolt_pair_value(const DiscoveredDevice& device) {
    hidpp::LongRegisterValue v{};
    v[0] = 0x01;
    std::copy(device.address.begin(), device.address.end(), v.begin() + 2);
    v[8] = device.auth;
    v[9] = device.kind == hidpp::ReceiverDeviceKind::Keyboard ? 0x14 : 0x0A;
    return v;
}

// Not a coroutine itself: it returns the awaitable of finish_write, and the caller has to await it
// for the outcome to be checked and logged.
asio::awaitable<Result<void, PairingSessionError>> write_pairing_register(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                          std::uint8_t address,
                                                                          hidpp::ShortRegisterValue value) {
    return finish_write(hidpp::write_short_register(std::move(channel), hidpp::kReceiverIndex, address, value),
                        "register write failed", address);
}

asio::awaitable<Result<void, PairingSessionError>> write_long_register(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                       std::uint8_t address,
                                                                       hidpp::LongRegisterValue value) {
    return finish_write(hidpp::write_long_register(std::move(channel), hidpp::kReceiverIndex, address, value),
                        "long register write failed", address);
}

}  // namespace quilmet::device
