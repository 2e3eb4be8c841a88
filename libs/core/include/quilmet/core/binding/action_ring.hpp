#pragma once
// The action ring of a device: up to eight actions around the cursor, one per compass position.
// `action_ring` of a devices-table entry says whether the device has one, whether it gives
// haptic feedback, and which layout it shows by default and per application.
//
// A layout is taken as written: it is never filled up from the default layout.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/binding/action.hpp"
#include "quilmet/core/config/reader.hpp"
#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::binding {

// Clockwise from the top.
enum class RingPosition : std::uint8_t {
    Top,
    TopRight,
    Right,
    BottomRight,
    Bottom,
    BottomLeft,
    Left,
    TopLeft
};

inline constexpr std::size_t RING_POSITION_COUNT = 8;
extern const std::array<std::string_view, RING_POSITION_COUNT> RING_POSITION_NAMES;
std::string_view ring_position_name(RingPosition position);

enum class RingIcon : std::uint8_t {
    Pointer,
    Mouse,
    Copy,
    Paste,
    Cut,
    Search,
    Save,
    Keyboard,
    Applications,
    Grid,
    Layers,
    Monitor,
    Lock,
    Camera,
    Play,
    Volume,
    Gauge,
    Refresh,
    ArrowUp,
    ArrowDown,
    ArrowLeft,
    ArrowRight,
    Undo,
    Redo,
    SelectAll,
    MouseBack,
    MouseForward,
    NewTab,
    CloseTab,
    ReopenTab,
    NextTab,
    PreviousTab,
    Reload,
    PreviousDesktop,
    NextDesktop,
    PreviousTrack,
    NextTrack,
    VolumeDown,
    Mute,
    ScrollLeft,
    ScrollRight,
    Folder,
    File,
    Globe,
    Terminal,
    Settings,
    Star,
    Heart,
    Calendar,
    Bell,
    User,
    Palette,
    Book,
    Ban,
};

inline constexpr std::size_t RING_ICON_COUNT = 54;
extern const std::array<std::string_view, RING_ICON_COUNT> RING_ICON_NAMES;
std::string_view ring_icon_name(RingIcon icon);

// The icon shown for an action whose slot names none; defined for every action.
RingIcon default_ring_icon(const Action& action);

// Why an action cannot stand in a ring slot.
enum class RingValidationError : std::uint8_t { EmptyAction, RecursiveTrigger };

// "Do Nothing is represented by an empty Ravezer Idoz slot",
// "Show Ravezer Idoz cannot be assigned inside an Ravezer Idoz"
std::string_view fmt_ring_validation_error(RingValidationError error);
// "EmptyAction", "RecursiveTrigger"
std::string_view ring_validation_error_name(RingValidationError error);

// Any action but None (an empty slot says that) and ShowActionsRing (the ring cannot open itself).
class RingAction {
  public:
    static Result<RingAction, RingValidationError> create(Action action);
    const Action& action() const { return action_; }
    friend bool operator==(const RingAction&, const RingAction&) = default;

  private:
    explicit RingAction(Action action) : action_(std::move(action)) {}
    Action action_;
};

// An action, then the ring rule: "{} Expected valid RingAction".
config::ReadResult<RingAction> read_ring_action(const config::Value& value);

struct ActionRingEntry {
    RingAction action;
    std::optional<RingIcon> icon;      // none: the action's default icon
    std::optional<std::string> label;  // none: the action's label; an empty text is a label
    friend bool operator==(const ActionRingEntry&, const ActionRingEntry&) = default;
};

struct ActionRingLayout {
    std::map<RingPosition, ActionRingEntry> slots;
    friend bool operator==(const ActionRingLayout&, const ActionRingLayout&) = default;
};

// Cut, Copy, Paste, BrowserForward, PlayPause, BrowserBack, Undo, Redo from Top clockwise.
ActionRingLayout default_action_ring();

struct ActionRingConfig {
    bool enabled = true;
    bool haptics = true;
    ActionRingLayout default_layout = default_action_ring();  // `default`
    // Keyed by application key as written, ordered byte-wise.
    std::map<std::string, ActionRingLayout, std::less<>> per_app;
    friend bool operator==(const ActionRingConfig&, const ActionRingConfig&) = default;
};

config::ReadResult<ActionRingEntry> deserialize_action_ring_entry(const config::Value& value);
config::ReadResult<ActionRingLayout> deserialize_action_ring_layout(const config::Value& value);
// `action_ring` of a devices-table entry.
config::ReadResult<ActionRingConfig> deserialize_action_ring_config(const config::Value& value);

// The layout that applies now: none when the ring is off; the application's own layout, else its
// "exe:" layout, else `default`.
std::optional<ActionRingLayout> ring_layout_for_app(const ActionRingConfig& config,
                                                    std::optional<std::string_view> app_key);

struct ResolvedRingSlot {
    std::string label;
    bool label_is_custom = false;
    RingIcon icon = RingIcon::Ban;
    friend bool operator==(const ResolvedRingSlot&, const ResolvedRingSlot&) = default;
};

// What each filled slot shows: its own label and icon, else the action's label and default icon.
std::map<RingPosition, ResolvedRingSlot> resolve_ring_slots(const ActionRingLayout& layout);

}  // namespace quilmet::core::binding

// Display is the user-facing text; "{:?}" the variant name.
template <>
struct fmt::formatter<quilmet::core::binding::RingValidationError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        return quilmet::core::parse_debug_spec(ctx, spec);
    }
    template <class Ctx>
    auto format(quilmet::core::binding::RingValidationError e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}",
                              spec.debug ? quilmet::core::binding::ring_validation_error_name(e)
                                         : quilmet::core::binding::fmt_ring_validation_error(e));
    }
};
