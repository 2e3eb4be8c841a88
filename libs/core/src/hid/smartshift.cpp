/*
 * Reads the SmartShift table of the configuration and maps raw bytes onto its mode, threshold and
 * torque types. The record reader hands each key to its own function. The auto_disengage byte
 * passes two nested checks, first the general threshold rule and then a further lower bound. These
 * checks report plain strings, which read_auto_disengage turns into a TomlError with a position.
 */
#include "quilmet/core/hid/smartshift.hpp"

#include <fmt/format.h>

namespace quilmet::core::hid {

using config::ReadResult;
using config::Record;
using config::TomlError;
using config::Value;

namespace {

const config::Enumeration<SmartShiftMode>& mode_words() {
    static const config::Enumeration<SmartShiftMode> words{{"free", SmartShiftMode::Free},
                                                           {"ratchet", SmartShiftMode::Ratchet}};
    return words;
}

ReadResult<SmartShiftFeatureMode> read_auto_disengage(const Value& value) {
    auto raw = config::read_integer<std::uint8_t>(value);
    if (!raw) return err(std::move(raw).error());
    auto mode = validate_smartshift_auto_disengage(*raw);
    if (!mode) return err(TomlError::custom(mode.error()).set_position_if_none(value.position()));
    return *mode;
}

ReadResult<std::optional<TunableTorque>> read_tunable_torque(const Value& value) {
    auto raw = config::read_integer<std::uint8_t>(value);
    if (!raw) return err(std::move(raw).error());
    // Zero is a successful read that holds an empty optional, not an error; the error path is left
    // to bytes that cannot be read at all.
    return tunable_torque_from_u8(*raw);
}

}  // namespace

std::string_view smartshift_mode_word(SmartShiftMode mode) {
    // Must give the same words as mode_words, which reads them back.
    return mode == SmartShiftMode::Free ? "free" : "ratchet";
}

ReadResult<SmartShiftMode> deserialize_smartshift_mode(const Value& value) {
    return mode_words().read(value);
}

Result<SmartShiftFeatureMode, std::string> validate_smartshift_threshold(std::uint8_t value) {
    // 255 stands for the permanent mode, so it has to be caught before create would take it as an
    // ordinary threshold.
    if (value == 255) return SmartShiftFeatureMode::permanent();
    auto threshold = SmartShiftThreshold::create(value);
    if (!threshold)
        return err(std::string("SmartShiftThreshold is too small. The value must be greater or equal to 1."));
    return SmartShiftFeatureMode::threshold(*threshold);
}

Result<SmartShiftFeatureMode, std::string> validate_smartshift_auto_disengage(std::uint8_t value) {
    auto mode = validate_smartshift_threshold(value);
    if (!mode) return mode;
    // Tests only a mode that holds a threshold. The permanent mode made from 255 has none and
    // passes, which is why the message gives 255 as the upper end.
    if (auto t = mode->threshold_value(); t && t->value() < SMARTSHIFT_MIN_AUTO_DISENGAGE)
        return err(fmt::format("SmartShift auto_disengage must be between {} and 255, got {}",
                               SMARTSHIFT_MIN_AUTO_DISENGAGE, value));
    return mode;
}

std::optional<TunableTorque> tunable_torque_from_u8(std::uint8_t value) {
    // Zero becomes "no torque", so a TunableTorque made here is between 1 and 255.
    if (value == 0) return std::nullopt;
    return TunableTorque{value};
}

ReadResult<SmartShift> deserialize_smartshift(const Value& value) {
    // `tunable_torque` holds an optional, yet the key is required: 0 is how the file says "none".
    static const auto record = Record<SmartShift>("SmartShift")
                                   .field("mode", &SmartShift::mode, deserialize_smartshift_mode)
                                   .field("auto_disengage", &SmartShift::auto_disengage, read_auto_disengage)
                                   .field("tunable_torque", &SmartShift::tunable_torque, read_tunable_torque,
                                          config::Presence::Required);
    return record.read(value);
}

}  // namespace quilmet::core::hid
