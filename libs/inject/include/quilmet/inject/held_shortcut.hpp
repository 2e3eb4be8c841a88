#pragma once
// Held shortcuts: a key chord kept pressed while a control is held. Several may overlap and share
// modifiers or keys; the process-wide state counts, per part, the held chords that contain it, and
// only the changes are posted: a part goes down with the first chord that needs it and up with the
// last one that lets go. Lock order: the transition lock, then the key-code lock.

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "quilmet/core/binding/shortcut.hpp"
#include "quilmet/inject/keys.hpp"

namespace quilmet::inject {

struct HeldPart {
    enum class Kind : std::uint8_t { Command, Control, Shift, Option, Key };
    Kind kind = Kind::Key;
    std::uint8_t usage = 0;  // Key only

    static constexpr HeldPart key(std::uint8_t usage) { return {Kind::Key, usage}; }
    friend constexpr auto operator<=>(const HeldPart&, const HeldPart&) = default;
};

// Command, Control, Shift, Option (those the chord has), then its Key; empty for none.
std::vector<HeldPart> held_parts_of_chord(const std::optional<core::binding::KeyChord>& chord);

// Moves the held state from `release` to `hold`: a press passes none and the chord, a release the
// chord and none, a change both. A chord that is not held is not released (its parts may be held by
// another chord). Returns once every event is posted.
void transition_held_chord(const std::optional<core::binding::KeyChord>& release,
                           const std::optional<core::binding::KeyChord>& hold);

// Forgets every held chord and key code without posting anything, so that a test starts from a
// process that never held one.
void reset_held_chords_for_tests();

// One edge of one part; `state` holds bit 0 Command, 1 Control, 2 Shift, 3 Option and is updated.
void apply_held_shortcut_edge(HeldPart part, KeyPhase phase, std::uint8_t& state);

}  // namespace quilmet::inject
