#include "quilmet/device/pairing/error.hpp"

namespace quilmet::device {

std::string display_text(const PairingSessionError& error) {
    const auto& r = std::get<PairingSessionError::Register>(error.value);
    return fmt::format("receiver register access failed: {}", r.text);
}

std::string debug_string(const PairingSessionError& error, const core::DebugSpec& spec) {
    const auto& r = std::get<PairingSessionError::Register>(error.value);
    return core::DebugWriter(spec, "Register").item(r.text).finish();
}

}  // namespace quilmet::device
