#pragma once
// SmartShift over SmartShiftWheelEnhanced (0x2111, preferred; it has a tunable torque) or
// SmartShiftWheel (0x2110): read the state, write a configured state (skipped when the device
// already matches), and toggle between free spin and ratchet. A transient failure of a write is
// retried once after 50 ms on the channel's clock; the retry writes the same state again, so a
// write the device took but answered badly is not undone by a second flip.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "quilmet/core/hid/smartshift.hpp"
#include "quilmet/core/hidpp_types.hpp"
#include "quilmet/device/write/frame.hpp"
#include "quilmet/hidpp/feature_call.hpp"

namespace quilmet::device::write {

inline constexpr std::uint16_t kSmartShiftFeatureId = 0x2110;
inline constexpr std::uint16_t kSmartShiftEnhancedFeatureId = 0x2111;
inline constexpr std::chrono::milliseconds kSmartShiftRetryDelay{50};

struct SmartShiftFeature {
    enum class Kind : std::uint8_t { Enhanced, Basic };
    Kind kind = Kind::Enhanced;
    std::shared_ptr<const hidpp::FeatureHandle> handle;

    std::uint16_t feature_id() const {
        return kind == Kind::Enhanced ? kSmartShiftEnhancedFeatureId : kSmartShiftFeatureId;
    }
};

// The configuration's record as the device state it asks for.
core::SmartShiftStatus smartshift_status_from_config(const core::hid::SmartShift& config);
// The device state as the configuration's record, the inverse of the above.
core::hid::SmartShift smartshift_config_from_status(const core::SmartShiftStatus& status);

// Equal modes; both or neither Permanent, and equal thresholds when neither is; a target torque
// only when the target has one.
bool smartshift_matches(const core::SmartShiftStatus& device, const core::SmartShiftStatus& target);

// Worth one retry: UnsupportedResponse, or a device error InvalidArgument, HwError or Busy.
bool is_transient(const core::CoreError& error);

// 0x2111, else 0x2110; neither is FeatureUnsupported naming 0x2110.
asio::awaitable<WriteResult<SmartShiftFeature>> resolve_smartshift_feature(hidpp::Device& device);

// Mode 1 Free, 2 Ratchet; auto-disengage 0xFF Permanent, 0 undecodable; torque 0 none (0x2111
// only). Failures name ReadSmartShift.
asio::awaitable<WriteResult<core::SmartShiftStatus>> read_smartshift_state(SmartShiftFeature feature);

// Failures name WriteSmartShift; a 0x2111 answer whose first byte is not 1 or 2 is undecodable.
asio::awaitable<WriteResult<void>> write_smartshift_config(SmartShiftFeature feature, core::SmartShiftStatus target);

// Reads the state and writes it back with the other mode.
asio::awaitable<WriteResult<core::hid::SmartShiftMode>> write_smartshift_mode(hidpp::Device& device,
                                                                              std::uint8_t index);

// The toggle with one retry after a transient error. An error before anything was written runs
// the toggle again; an error of the write writes the same new state once more.
asio::awaitable<WriteResult<core::hid::SmartShiftMode>> toggle_smartshift_with_retry(hidpp::Device& device,
                                                                                     std::uint8_t index);

// Writes the target unless the device already matches it (a failed read does not stop the write);
// a transient error of the write is retried once without reading again.
asio::awaitable<WriteResult<void>> apply_smartshift_config(hidpp::Device& device, std::uint8_t index,
                                                           core::SmartShiftStatus target);

}  // namespace quilmet::device::write
