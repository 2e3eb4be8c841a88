#include "quilmet/device/pairing/registers.hpp"

#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

PairingSessionError logged_failure(std::string_view message, std::uint8_t address, const hidpp::RegisterError& e) {
    log::warn(kPairingRegistersTarget, message,
              {{"register", fmt::format("0x{:02x}", address)}, {"e", hidpp::debug_text(e)}});
    return PairingSessionError::Register{std::string(hidpp::message_text(e))};
}

}  // namespace

hidpp::ShortRegisterValue unifying_unpair_value(std::uint8_t slot) { return {0x03, slot, 0x00}; }

hidpp::LongRegisterValue bolt_unpair_value(std::uint8_t slot) {
    hidpp::LongRegisterValue v{};
    v[0] = 0x03;
    v[1] = slot;
    return v;
}

hidpp::LongRegisterValue bolt_pair_value(const DiscoveredDevice& device) {
    hidpp::LongRegisterValue v{};
    v[0] = 0x01;
    std::copy(device.address.begin(), device.address.end(), v.begin() + 2);
    v[8] = device.auth;
    v[9] = device.kind == hidpp::ReceiverDeviceKind::Keyboard ? 0x14 : 0x0A;
    return v;
}

asio::awaitable<Result<void, PairingSessionError>> write_pairing_register(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                          std::uint8_t address,
                                                                          hidpp::ShortRegisterValue value) {
    auto write = hidpp::write_short_register(std::move(channel), hidpp::kReceiverIndex, address, value);
    auto written = co_await std::move(write);
    if (written) co_return ok;
    co_return err(logged_failure("register write failed", address, written.error()));
}

asio::awaitable<Result<void, PairingSessionError>> write_long_register(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                       std::uint8_t address,
                                                                       hidpp::LongRegisterValue value) {
    auto write = hidpp::write_long_register(std::move(channel), hidpp::kReceiverIndex, address, value);
    auto written = co_await std::move(write);
    if (written) co_return ok;
    co_return err(logged_failure("long register write failed", address, written.error()));
}

}  // namespace quilmet::device
