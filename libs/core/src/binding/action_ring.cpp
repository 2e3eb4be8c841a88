/*
 * Reads the ring's configuration, supplies the built-in ring, and turns a chosen layout into slots
 * that each have a label and an icon. Reading is nested: config, layout, slots, entry and action
 * each have a reader that is handed to the level above as a callback, so an error rises through
 * the same chain. For display, ring_layout_for_app picks a layout first and resolve_ring_slots
 * then fills in what its entries leave out. Configured and built-in actions alike pass through
 * RingAction::create, which holds the rules on what a slot may contain.
 */
#include "quilmet/core/binding/action_ring.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "quilmet/core/binding/app_key.hpp"

namespace quilmet::core::binding {

using config::Presence;
using config::ReadResult;
using config::Record;
using config::TomlError;
using config::Value;

// The configuration words are the enumerators' own names, in declared order.
// clang-format off
#define QUILMET_RING_POSITIONS(X) X(Top) X(TopRight) X(Right) X(BottomRight) X(Bottom) X(BottomLeft) X(Left) X(TopLeft)

// Each list is expanded twice, into a name array and into a word table, so a word added here
// reaches both. The enum and its count constant live elsewhere and must change with it.
#define QUILMET_RING_ICONS(X)                                                                                     \
    X(Pointer) X(Mouse) X(Copy) X(Paste) X(Cut) X(Search) X(Save) X(Keyboard) X(Applications) X(Grid) X(Layers) \
    X(Monitor) X(Lock) X(Camera) X(Play) X(Volume) X(Gauge) X(Refresh) X(ArrowUp) X(ArrowDown) X(ArrowLeft)     \
    X(ArrowRight) X(Undo) X(Redo) X(SelectAll) X(MouseBack) X(MouseForward) X(NewTab) X(CloseTab) X(ReopenTab)  \
    X(NextTab) X(PreviousTab) X(Reload) X(PreviousDesktop) X(NextDesktop) X(PreviousTrack) X(NextTrack)         \
    X(VolumeDown) X(Mute) X(ScrollLeft) X(ScrollRight) X(Folder) X(File) X(Globe) X(Terminal) X(Settings)       \
    X(Star) X(Heart) X(Calendar) X(Bell) X(User) X(Palette) X(Book) X(Ban)
// clang-format on

#define QUILMET_NAME(n) #n,
// ring_position_name indexes this by enumerator value. A list longer than the count does not
// compile, but a shorter one does and leaves empty names at the end.
const std::array<std::string_view, RING_POSITION_COUNT> RING_POSITION_NAMES = {
    QUILMET_RING_POSITIONS(QUILMET_NAME)};
const std::array<std::string_view, RING_ICON_COUNT> RING_ICON_NAMES = {QUILMET_RING_ICONS(QUILMET_NAME)};
#undef QUILMET_NAME

namespace {

// The table is built on the first call and shared afterwards. Words are tied to enumerators by
// name here, so a wrong order in the list would leave parsing right and spoil only the indexed
// name array.
const config::Enumeration<RingPosition>& position_words() {
#define QUILMET_WORD(n) {#n, RingPosition::n},
    static const config::Enumeration<RingPosition> words{QUILMET_RING_POSITIONS(QUILMET_WORD)};
#undef QUILMET_WORD
    return words;
}

const config::Enumeration<RingIcon>& icon_words() {
#define QUILMET_WORD(n) {#n, RingIcon::n},
    static const config::Enumeration<RingIcon> words{QUILMET_RING_ICONS(QUILMET_WORD)};
#undef QUILMET_WORD
    return words;
}

// Reads a table keyed by position name. The first bad key or entry ends the read with an error, so
// a partly filled map is not returned; a table without entries gives an empty map.
ReadResult<std::map<RingPosition, ActionRingEntry>> read_slots(const Value& value) {
    if (!value.is_table_like())
        return err(
            TomlError::invalid_type(value.unexpected(), "a map").set_position_if_none(value.position()));
    std::map<RingPosition, ActionRingEntry> out;
    for (const auto& entry : value.entries()) {
        // Keys are matched here rather than by a record because the result is a map; the error
        // lists the accepted words and points at the key, not at its value.
        const RingPosition* position = position_words().find(entry.key);
        if (!position)
            return err(TomlError::unknown_variant(entry.key, position_words().names())
                           .set_position_if_none(entry.key_position));
        auto slot = deserialize_action_ring_entry(entry.value());
        if (!slot) {
            auto e = std::move(slot).error();
            // A position set deeper down is more exact and is kept. Otherwise the entry's value
            // supplies it, or its key when the value has none.
            e.set_position_if_none(entry.value().position() ? entry.value().position() : entry.key_position);
            // The path is built from the inside out: a fault below the Top slot gets Top put in
            // front of the path the entry reader left.
            e.add_key_front(entry.key);
            return err(std::move(e));
        }
        out.insert_or_assign(*position, std::move(slot).value());
    }
    return out;
}

// The transparent std::less<> lets the map be searched with a string_view without building a
// std::string first.
ReadResult<std::map<std::string, ActionRingLayout, std::less<>>> read_per_app(const Value& value) {
    return config::read_map<std::map<std::string, ActionRingLayout, std::less<>>>(value, deserialize_action_ring_layout);
}

// Unwraps RingAction::create for kinds written into the source. None and ShowActionsRing end the
// process here, so a kind that comes from configuration must go through read_ring_action instead.
RingAction fixed_ring_action(ActionKind kind) {
    auto action = RingAction::create(Action(kind));
    // The error name is copied into a std::string below because %s needs a terminated string,
    // which a string_view does not promise.
    if (!action) {
        // A programming error, not a configuration one.
        std::fprintf(stderr, "default ring actions must be valid: %s\n",
                     std::string(ring_validation_error_name(action.error())).c_str());
        std::abort();
    }
    return std::move(action).value();
}

}  // namespace

// The index is not checked, so the position must be a declared enumerator.
std::string_view ring_position_name(RingPosition position) {
    return RING_POSITION_NAMES[static_cast<std::size_t>(position)];
}

std::string_view ring_icon_name(RingIcon icon) {
    return RING_ICON_NAMES[static_cast<std::size_t>(icon)];
}

// Looks only at the kind, not at any parameters of the action. Kinds may share an icon, as
// MissionControl and ShowActionsRing do, so an icon does not identify an action. Leaving out a
// default label lets a compiler that warns about missing enumerators point to a new kind.
RingIcon default_ring_icon(const Action& action) {
    using K = ActionKind;
    switch (action.kind()) {
        case K::None:
            return RingIcon::Ban;
        case K::LeftClick:
        case K::RightClick:
            return RingIcon::Pointer;
        case K::MiddleClick:
            return RingIcon::Mouse;
        case K::MouseBack:
            return RingIcon::MouseBack;
        case K::MouseForward:
            return RingIcon::MouseForward;
        case K::Copy:
            return RingIcon::Copy;
        case K::Paste:
            return RingIcon::Paste;
        case K::Cut:
            return RingIcon::Cut;
        case K::Undo:
            return RingIcon::Undo;
        case K::Redo:
            return RingIcon::Redo;
        case K::SelectAll:
            return RingIcon::SelectAll;
        case K::Find:
            return RingIcon::Search;
        case K::Save:
            return RingIcon::Save;
        case K::BrowserBack:
            return RingIcon::ArrowLeft;
        case K::BrowserForward:
            return RingIcon::ArrowRight;
        case K::NewTab:
            return RingIcon::NewTab;
        case K::CloseTab:
            return RingIcon::CloseTab;
        case K::ReopenTab:
            return RingIcon::ReopenTab;
        case K::NextTab:
            return RingIcon::NextTab;
        case K::PrevTab:
            return RingIcon::PreviousTab;
        case K::ReloadPage:
            return RingIcon::Reload;
        case K::MissionControl:
        case K::ShowActionsRing:
            return RingIcon::Grid;
        case K::AppExpose:
            return RingIcon::Layers;
        case K::PreviousDesktop:
            return RingIcon::PreviousDesktop;
        case K::NextDesktop:
            return RingIcon::NextDesktop;
        case K::ShowDesktop:
        case K::Sleep:
            return RingIcon::Monitor;
        case K::LaunchpadShow:
        case K::OpenApplication:
            return RingIcon::Applications;
        case K::LockScreen:
            return RingIcon::Lock;
        case K::Screenshot:
        case K::CaptureRegion:
            return RingIcon::Camera;
        case K::PlayPause:
            return RingIcon::Play;
        case K::NextTrack:
            return RingIcon::NextTrack;
        case K::PrevTrack:
            return RingIcon::PreviousTrack;
        case K::VolumeUp:
            return RingIcon::Volume;
        case K::VolumeDown:
            return RingIcon::VolumeDown;
        case K::MuteVolume:
            return RingIcon::Mute;
        case K::CycleDpiPresets:
        case K::SetDpiPreset:
            return RingIcon::Gauge;
        case K::ToggleSmartShift:
            return RingIcon::Refresh;
        case K::ScrollUp:
            return RingIcon::ArrowUp;
        case K::ScrollDown:
            return RingIcon::ArrowDown;
        case K::HorizontalScrollLeft:
            return RingIcon::ScrollLeft;
        case K::HorizontalScrollRight:
            return RingIcon::ScrollRight;
        case K::CustomShortcut:
        case K::TypeText:
        case K::Workflow:
        case K::HoldShortcut:
            return RingIcon::Keyboard;
        case K::RunAppleScript:
        case K::RunShellCommand:
            return RingIcon::Terminal;
    }
    // A kind with no case above lands here and looks the same as None.
    return RingIcon::Ban;
}

std::string_view fmt_ring_validation_error(RingValidationError error) {
    return error == RingValidationError::EmptyAction
               ? "Do Nothing is represented by an empty Ravezer Idoz slot"
               : "Show Ravezer Idoz cannot be assigned inside an Ravezer Idoz";
}

// Gives the bare name for the abort message, while fmt_ring_validation_error words the error for
// configuration readers. Both treat whatever is not EmptyAction as RecursiveTrigger, so a third
// error needs a branch in each.
std::string_view ring_validation_error_name(RingValidationError error) {
    return error == RingValidationError::EmptyAction ? "EmptyAction" : "RecursiveTrigger";
}

// The gate for both rules: an empty slot is expressed by leaving it out of the map, not by storing
// None, and a ring may not hold the action that shows the ring.
Result<RingAction, RingValidationError> RingAction::create(Action action) {
    if (action.kind() == ActionKind::None) return err(RingValidationError::EmptyAction);
    if (action.kind() == ActionKind::ShowActionsRing) return err(RingValidationError::RecursiveTrigger);
    return RingAction(std::move(action));
}

// Parsing comes first and the ring rules second. A parse error is passed on as it is, while a rule
// error is built here and takes the position of the value.
ReadResult<RingAction> read_ring_action(const Value& value) {
    auto action = read_standalone_action(value);
    if (!action) return err(std::move(action).error());
    auto ring_action = RingAction::create(std::move(action).value());
    if (!ring_action)
        return err(TomlError::checked(fmt_ring_validation_error(ring_action.error()), "RingAction")
                       .set_position_if_none(value.position()));
    return std::move(ring_action).value();
}

ReadResult<ActionRingEntry> deserialize_action_ring_entry(const Value& value) {
    // The record is built once and reused. Its starting entry needs some valid action, and Cut has
    // no special meaning: action is the one field not marked Defaulted. An icon or label left out
    // stays empty until resolve_ring_slots derives it from the action.
    static const auto record =
        Record<ActionRingEntry>("ActionRingEntry",
                                ActionRingEntry{fixed_ring_action(ActionKind::Cut), {}, {}})
            .field("action", &ActionRingEntry::action, read_ring_action)
            .field("icon", &ActionRingEntry::icon, icon_words(), Presence::Defaulted)
            .field("label", &ActionRingEntry::label, Presence::Defaulted);
    return record.read(value);
}

// Serves the default layout and, through read_per_app, each application's layout, so both accept
// the same shape.
ReadResult<ActionRingLayout> deserialize_action_ring_layout(const Value& value) {
    static const auto record = Record<ActionRingLayout>("ActionRingLayout")
                                   .field("slots", &ActionRingLayout::slots, read_slots, Presence::Defaulted);
    return record.read(value);
}

// No field is required, so a table may set just the ones it wants to change. The key "default"
// maps to default_layout because default is a C++ keyword.
ReadResult<ActionRingConfig> deserialize_action_ring_config(const Value& value) {
    static const auto record =
        Record<ActionRingConfig>("ActionRingConfig")
            .field("enabled", &ActionRingConfig::enabled, Presence::Defaulted)
            .field("haptics", &ActionRingConfig::haptics, Presence::Defaulted)
            .field("default", &ActionRingConfig::default_layout, deserialize_action_ring_layout,
                   Presence::Defaulted)
            .field("per_app", &ActionRingConfig::per_app, read_per_app, Presence::Defaulted);
    return record.read(value);
}

// Icons and labels are left empty on purpose, so they follow the action: the Right slot resolves
// to the Paste icon, the standard label for Paste, and label_is_custom false.
ActionRingLayout default_action_ring() {
    ActionRingLayout layout;
    const std::pair<RingPosition, ActionKind> slots[] = {
        {RingPosition::Top, ActionKind::Cut},
        {RingPosition::TopRight, ActionKind::Copy},
        {RingPosition::Right, ActionKind::Paste},
        {RingPosition::BottomRight, ActionKind::BrowserForward},
        {RingPosition::Bottom, ActionKind::PlayPause},
        {RingPosition::BottomLeft, ActionKind::BrowserBack},
        {RingPosition::Left, ActionKind::Undo},
        {RingPosition::TopLeft, ActionKind::Redo},
    };
    for (const auto& [position, kind] : slots)
        layout.slots.insert_or_assign(position,
                                      ActionRingEntry{fixed_ring_action(kind), std::nullopt, std::nullopt});
    return layout;
}

// No value means the ring is switched off, which differs from a layout with no slots. An
// application's layout replaces the default as a whole: if it fills only Top, the other seven
// positions stay empty. The result is a copy, so it does not depend on config afterwards.
std::optional<ActionRingLayout> ring_layout_for_app(const ActionRingConfig& config,
                                                    std::optional<std::string_view> app_key) {
    if (!config.enabled) return std::nullopt;
    if (app_key) {
        if (const auto* layout = find_application_table(config.per_app, *app_key)) return *layout;
    }
    return config.default_layout;
}

// Positions without an entry are absent from the result too, so callers must not expect all eight.
std::map<RingPosition, ResolvedRingSlot> resolve_ring_slots(const ActionRingLayout& layout) {
    std::map<RingPosition, ResolvedRingSlot> out;
    for (const auto& [position, entry] : layout.slots) {
        ResolvedRingSlot slot;
        // Records that a label was given, not that it differs: a label equal to the standard text
        // still counts as custom.
        slot.label_is_custom = entry.label.has_value();
        slot.label = entry.label ? *entry.label : action_label(entry.action.action());
        slot.icon = entry.icon ? *entry.icon : default_ring_icon(entry.action.action());
        out.insert_or_assign(position, std::move(slot));
    }
    return out;
}

}  // namespace quilmet::core::binding
