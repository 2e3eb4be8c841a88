#include "quilmet/device/pairing/registers.hpp"

#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

asio::awaitable<Result<void, PairingSessionError>> write_pairing_long_register(
    std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t address, hidpp::LongRegisterValue value) {
    auto written = co_await hidpp::write_long_register(std::move(channel), hidpp::kReceiverIndex, address, value);
    if (written) co_return ok;
    const hidpp::RegisterError& e = written.error();
    log::warn(kPairingRegistersTarget, "long register write failed",
              {{"register", fmt::format("0x{:02x}", address)}, {"e", hidpp::debug_text(e)}});
    co_return err(PairingSessionError(PairingSessionError::Register{std::string(hidpp::message_text(e))}));
}

}  // namespace quilmet::device
