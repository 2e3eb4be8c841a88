/*
 * Keeps keyboard chords down for as long as someone holds them, even when several holds share a
 * key or modifier. transition_held_chord releases one chord and holds another in a single locked
 * step, compares the part counts before and after, and passes each real change to
 * apply_held_shortcut_edge, which posts the key event. A running modifier state goes through these
 * calls, so each event carries the flags that are true at that moment.
 */
#include "quilmet/inject/held_shortcut.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "quilmet/runtime/log.hpp"

namespace quilmet::inject {

namespace {

constexpr std::string_view kTarget = "quilmet_inject::inject::macos";

// One instance is shared by the whole process. Where both locks are needed, transition is taken
// before key_codes_lock; the opposite order could deadlock.
struct HeldState {
    std::mutex transition;
    // Counts how many holds use each part. An entry is erased when it reaches 0, so being in the
    // map means being held.
    std::map<HeldPart, std::uint64_t> part_counts;
    // The held chords themselves (by their parts), so that releasing one that is not held changes
    // nothing.
    std::map<std::vector<HeldPart>, std::uint64_t> chord_counts;
    std::mutex key_codes_lock;
    // The key code posted at key down, by usage, so that the matching key up uses the same one.
    std::map<std::uint8_t, std::uint16_t> key_codes;
};

HeldState& held_state() {
    static HeldState state;
    return state;
}

// These bits are private to the running state; state_flags turns them into event flags. A plain
// key has no bit.
std::uint8_t modifier_bit(HeldPart::Kind kind) {
    switch (kind) {
        case HeldPart::Kind::Command: return 0x1;
        case HeldPart::Kind::Control: return 0x2;
        case HeldPart::Kind::Shift: return 0x4;
        case HeldPart::Kind::Option: return 0x8;
        case HeldPart::Kind::Key: return 0;
    }
    return 0;
}

std::uint16_t modifier_key_code(HeldPart::Kind kind) {
    switch (kind) {
        case HeldPart::Kind::Command: return 55;
        case HeldPart::Kind::Control: return 59;
        case HeldPart::Kind::Shift: return 56;
        default: return 58;
    }
}

std::uint64_t state_flags(std::uint8_t state) {
    std::uint64_t flags = 0;
    if ((state & 0x1) != 0) flags |= FLAG_COMMAND;
    if ((state & 0x2) != 0) flags |= FLAG_CONTROL;
    if ((state & 0x4) != 0) flags |= FLAG_SHIFT;
    if ((state & 0x8) != 0) flags |= FLAG_OPTION;
    return flags;
}

void warn_unmapped(std::uint8_t usage) {
    log::warn(kTarget, "held shortcut usage has no macOS mapping — edge ignored", {{"usage", unsigned{usage}}});
}

}  // namespace

// Modifiers come first and the key last. The press order depends on this, and so does the release
// order, which runs backwards. An absent chord gives an empty list, which the transition treats as
// nothing to do.
std::vector<HeldPart> held_parts_of_chord(const std::optional<core::binding::KeyChord>& chord) {
    if (!chord) return {};
    std::vector<HeldPart> parts;
    if (chord_has_command(chord->modifiers)) parts.push_back({HeldPart::Kind::Command, 0});
    if ((chord->modifiers & core::binding::MODIFIER_CTRL) != 0) parts.push_back({HeldPart::Kind::Control, 0});
    if ((chord->modifiers & core::binding::MODIFIER_SHIFT) != 0) parts.push_back({HeldPart::Kind::Shift, 0});
    if ((chord->modifiers & core::binding::MODIFIER_OPTION) != 0) parts.push_back({HeldPart::Kind::Option, 0});
    parts.push_back(HeldPart::key(chord->usage));
    return parts;
}

// Going from Command+A to Command+B takes the Command count from 1 to 0 and back to 1. It is held
// before and after, so no event is posted for it: A goes up and B goes down. If Command+A is held
// twice, the first release lowers its counts from 2 to 1 and posts nothing.
void transition_held_chord(const std::optional<core::binding::KeyChord>& release,
                           const std::optional<core::binding::KeyChord>& hold) {
    auto& held = held_state();
    std::lock_guard lock(held.transition);
    // Built before the counts change, because it must describe the modifiers that are physically
    // down when the first event is posted.
    std::uint8_t state = 0;
    for (auto kind : {HeldPart::Kind::Command, HeldPart::Kind::Control, HeldPart::Kind::Shift, HeldPart::Kind::Option}) {
        if (held.part_counts.contains({kind, 0})) state |= modifier_bit(kind);
    }
    auto old_parts = held_parts_of_chord(release);
    auto new_parts = held_parts_of_chord(hold);
    if (!old_parts.empty()) {
        auto it = held.chord_counts.find(old_parts);
        if (it == held.chord_counts.end()) {
            old_parts.clear();  // not held: nothing of it to let go of
        } else if (--it->second == 0) {
            held.chord_counts.erase(it);
        }
    }
    if (!new_parts.empty()) ++held.chord_counts[new_parts];

    // A snapshot taken before the counts move; without it, a part released and held again in this
    // step could not be told from a new press.
    std::set<HeldPart> held_before;
    for (const auto& [part, count] : held.part_counts) held_before.insert(part);
    for (const auto& part : old_parts) {
        auto it = held.part_counts.find(part);
        if (it == held.part_counts.end()) continue;
        if (--it->second == 0) held.part_counts.erase(it);
    }
    for (const auto& part : new_parts) ++held.part_counts[part];

    std::vector<HeldPart> released;
    for (const auto& part : old_parts) {
        if (held_before.contains(part) && !held.part_counts.contains(part)) released.push_back(part);
    }
    std::vector<HeldPart> pressed;
    for (const auto& part : new_parts) {
        if (!held_before.contains(part)) pressed.push_back(part);
    }
    // Releases run in reverse so the key goes up before its modifiers, and they come before the
    // presses so old modifiers do not mix with the new key.
    for (auto it = released.rbegin(); it != released.rend(); ++it) apply_held_shortcut_edge(*it, KeyPhase::Up, state);
    for (const auto& part : pressed) apply_held_shortcut_edge(part, KeyPhase::Down, state);
}

void reset_held_chords_for_tests() {
    auto& held = held_state();
    std::lock_guard lock(held.transition);
    held.part_counts.clear();
    held.chord_counts.clear();
    std::lock_guard codes(held.key_codes_lock);
    held.key_codes.clear();
}

// The state is changed before posting, so a modifier's down event already carries its own flag and
// its up event no longer does.
void apply_held_shortcut_edge(HeldPart part, KeyPhase phase, std::uint8_t& state) {
    if (part.kind != HeldPart::Kind::Key) {
        auto bit = modifier_bit(part.kind);
        state = phase == KeyPhase::Down ? static_cast<std::uint8_t>(state | bit) : static_cast<std::uint8_t>(state & ~bit);
        post_key_event(modifier_key_code(part.kind), state_flags(state), phase);
        return;
    }
    auto& held = held_state();
    std::optional<std::uint16_t> code;
    {
        // The lock covers just the map and the lookup and is given up before the event is posted.
        std::lock_guard lock(held.key_codes_lock);
        if (phase == KeyPhase::Up) {
            if (auto it = held.key_codes.find(part.usage); it != held.key_codes.end()) {
                code = it->second;
                held.key_codes.erase(it);
            }
        }
        // The mapping depends on whether Command is down, and that may differ between press and
        // release. The stored code therefore goes first on key up, and the mapping serves when
        // none was stored.
        if (!code) code = hid_usage_to_macos_keycode(part.usage, (state & 0x1) != 0);
        if (code && phase == KeyPhase::Down) held.key_codes[part.usage] = *code;
    }
    if (!code) {
        warn_unmapped(part.usage);
        return;
    }
    post_key_event(*code, state_flags(state), phase);
}

}  // namespace quilmet::inject
