#pragma once
// The scroll preferences the input threads read on every scroll event: one byte, bit 7 smooth
// scrolling, bits 0 to 6 the vertical sensitivity (1 to 100). One relaxed single-byte store
// publishes both at once, so a reader sees the old byte or the new one, never a mix.

#include <atomic>
#include <cstdint>

#include "quilmet/core/config/app_settings.hpp"

namespace quilmet::agent_core::orchestrator {

class ScrollPreferences {
public:
    static constexpr std::uint8_t kSmoothBit = 0x80;
    static constexpr std::uint8_t kSensitivityMask = 0x7F;

    struct Decoded {
        bool smooth_scroll = false;
        std::uint8_t sensitivity = core::config::VerticalScrollSensitivity::DEFAULT;
        friend bool operator==(const Decoded&, const Decoded&) = default;
    };

    static constexpr std::uint8_t encode(bool smooth_scroll, std::uint8_t sensitivity) {
        return static_cast<std::uint8_t>((smooth_scroll ? kSmoothBit : 0) | (sensitivity & kSensitivityMask));
    }
    static constexpr Decoded decode(std::uint8_t byte) {
        return Decoded{(byte & kSmoothBit) != 0, static_cast<std::uint8_t>(byte & kSensitivityMask)};
    }
    static std::uint8_t encode(const core::config::AppSettings& settings) {
        return encode(settings.smooth_scroll, settings.vertical_scroll_sensitivity.value());
    }

    // The configuration defaults until the first publication.
    ScrollPreferences() = default;
    explicit ScrollPreferences(std::uint8_t byte) : byte_(byte) {}
    ScrollPreferences(const ScrollPreferences&) = delete;
    ScrollPreferences& operator=(const ScrollPreferences&) = delete;

    void store(std::uint8_t byte) noexcept { byte_.store(byte, std::memory_order_relaxed); }
    void publish(const core::config::AppSettings& settings) noexcept { store(encode(settings)); }
    std::uint8_t load_byte() const noexcept { return byte_.load(std::memory_order_relaxed); }
    // Decoded from one load.
    Decoded load() const noexcept { return decode(load_byte()); }

private:
    std::atomic<std::uint8_t> byte_{encode(false, core::config::VerticalScrollSensitivity::DEFAULT)};
};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

}  // namespace quilmet::agent_core::orchestrator
