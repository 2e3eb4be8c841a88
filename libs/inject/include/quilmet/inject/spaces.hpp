#pragma once
// The Spaces of the display under the cursor, read through private SkyLight calls, and the synthetic
// dock-swipe gesture that moves that display one Space. Everything runs on its caller's thread.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/platform/core_foundation.hpp"
#include "quilmet/platform/events.hpp"
#include "quilmet/platform/private_calls.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::inject {

enum class SpaceDirection : std::uint8_t { Previous = 0, Next = 1 };

struct SpaceSwitchOutcome {
    enum class Kind : std::uint8_t { Boundary, Reached };
    Kind kind = Kind::Boundary;
    std::uint64_t space = 0;  // Reached: the target Space

    static SpaceSwitchOutcome boundary() { return {}; }
    static SpaceSwitchOutcome reached(std::uint64_t space) { return {Kind::Reached, space}; }
    friend bool operator==(const SpaceSwitchOutcome&, const SpaceSwitchOutcome&) = default;
};

enum class SpaceSwitchError : std::uint8_t { Unavailable = 0, ContextChanged = 1, PostFailed = 2, TimedOut = 3 };

// The answer channel's message: the gesture has been posted.
struct SwipePosted {};
// The Space-change channel's token: the active Space changed.
struct SpaceChanged {};

// ---- reading

// The display under the cursor, when exactly one display (not 0) lies there.
std::optional<platform::DisplayId> cursor_display();

struct SkyLightSymbols {
    platform::SLSMainConnectionIDFn main_connection_id = nullptr;
    platform::SLSCopyManagedDisplaySpacesFn copy_managed_display_spaces = nullptr;
    platform::SLSManagedDisplayGetCurrentSpaceFn managed_display_get_current_space = nullptr;
    platform::CGDisplayCreateUUIDFromDisplayIDFn display_create_uuid = nullptr;
};

// The four functions, looked up once per process; a failed lookup leaves the cell empty for good.
std::optional<SkyLightSymbols> skylight_symbols();
// Empties the cell, so that a test starts from a process that never looked the symbols up.
void reset_skylight_symbols_for_tests();

// The display's UUID as CFUUIDCreateString writes it.
std::optional<std::string> display_uuid_text(const SkyLightSymbols& symbols, platform::DisplayId display);

struct SpaceState {
    std::string display;                // the matched "Display Identifier"
    std::vector<std::uint64_t> ordered;  // its Spaces, in order
    std::uint64_t current = 0;
    friend bool operator==(const SpaceState&, const SpaceState&) = default;
};

// One reading of the display's Spaces. Empties the Space-change receiver first, so that only a change
// after this reading counts.
Result<SpaceState, SpaceSwitchError> read_space_state(const SkyLightSymbols& symbols, const std::string& uuid,
                                                      platform::DisplayId display,
                                                      runtime::Receiver<SpaceChanged>& space_changes);

// The dictionary's value for the key, retained (release it), or 0.
platform::CFTypeRef dictionary_value(platform::CoreFoundation& cf, platform::CFDictionaryRef dictionary,
                                     std::string_view key);
// The key's value as a non-negative signed 64-bit CFNumber.
std::optional<std::uint64_t> dictionary_i64(platform::CoreFoundation& cf, platform::CFDictionaryRef dictionary,
                                            std::string_view key);

// ---- the gesture

// What one Space switch request and its worker share. Only a change out of Pending succeeds.
struct SwitchHandshake {
    enum State : std::uint8_t { Pending = 0, Committed = 1, Abandoned = 2 };

    explicit SwitchHandshake(runtime::Instant at) : deadline(at) {}
    // Pending -> to; false (with the state found) when it was no longer Pending.
    bool leave_pending(State to, State* found = nullptr);
    State load() const { return static_cast<State>(state.load(std::memory_order_acquire)); }

    const runtime::Instant deadline;
    std::atomic<std::uint8_t> state{Pending};
};

// Builds both events, checks the cursor display and the deadline, commits and posts them at the
// session tap, then answers. The sender and the handshake are consumed on every path.
Result<void, SpaceSwitchError> post_dock_swipe(platform::DisplayId display, SpaceDirection direction,
                                               runtime::UnboundedSender<SwipePosted> answer,
                                               std::shared_ptr<SwitchHandshake> handshake,
                                               const runtime::Clock& clock);

// The CGEvent form (macOS 26 and older); 0 when it cannot be made.
platform::EventRef new_dock_swipe_event(SpaceDirection direction, std::int64_t phase);
// The HIDEvent form (macOS 27 and newer); 0 when it cannot be made.
platform::EventRef new_hid_dock_swipe_event(platform::ObjcClass hid_event_class, double progress,
                                            platform::SLEventSetIOHIDEventFn set_hid_event, std::int64_t phase);

inline constexpr std::int64_t DOCK_SWIPE_BEGAN = 1;
inline constexpr std::int64_t DOCK_SWIPE_ENDED = 4;

}  // namespace quilmet::inject

template <>
struct fmt::formatter<quilmet::inject::SpaceDirection> : fmt::formatter<std::string_view> {
    auto format(quilmet::inject::SpaceDirection d, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            d == quilmet::inject::SpaceDirection::Next ? "Next" : "Previous", ctx);
    }
};

template <>
struct fmt::formatter<quilmet::inject::SpaceSwitchError> : fmt::formatter<std::string_view> {
    auto format(quilmet::inject::SpaceSwitchError e, fmt::format_context& ctx) const {
        using E = quilmet::inject::SpaceSwitchError;
        std::string_view text = "Unavailable";
        if (e == E::ContextChanged) text = "ContextChanged";
        if (e == E::PostFailed) text = "PostFailed";
        if (e == E::TimedOut) text = "TimedOut";
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

template <>
struct fmt::formatter<quilmet::inject::SpaceSwitchOutcome> : fmt::formatter<std::string_view> {
    auto format(const quilmet::inject::SpaceSwitchOutcome& o, fmt::format_context& ctx) const {
        if (o.kind == quilmet::inject::SpaceSwitchOutcome::Kind::Boundary) {
            return fmt::formatter<std::string_view>::format("Boundary", ctx);
        }
        return fmt::format_to(ctx.out(), "Reached({})", o.space);
    }
};
