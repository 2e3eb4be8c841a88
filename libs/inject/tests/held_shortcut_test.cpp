/*
 * Checks how chords that stay held turn into key events. Each test moves a chord from one state to
 * another through transition_held_chord, where an empty side means nothing held, and reads back
 * the posted codes, directions and flags in order. The held parts are counted across chords and
 * threads, so a key goes down with its first holder and up with its last. Because that state
 * outlives a test, the fixture resets it before and after.
 */
#include "quilmet/inject/held_shortcut.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "inject_test_support.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::inject {
namespace {

using core::binding::KeyChord;
using test::PostedKey;

// CMD and SUPER are separate bits in a chord, yet both turn into the same Command part.
constexpr std::uint8_t CMD = 0x01, SHIFT = 0x02, CTRL = 0x04, OPT = 0x08, SUPER = 0x10;
// These are key usages, not key codes: K is usage 14 but is posted as code 40, C as 8 and V as 9.
constexpr std::uint8_t K = 14, C = 6, V = 25;
// Left-hand modifier key codes.
constexpr std::uint16_t kCommand = 55, kShift = 56, kOption = 58, kControl = 59;

class HeldShortcuts : public ::testing::Test {
protected:
  HeldShortcuts() { reset_held_chords_for_tests(); }
  ~HeldShortcuts() override { reset_held_chords_for_tests(); }
  // Empties the recorder as it reads, so an expectation sees only the events since the last call.
  std::vector<PostedKey> take() {
      auto keys = test::posted_keys(*sim.events);
      sim.events->clear_posted();
      return keys;
    }
    platform::sim::ScopedSimInput sim;
    testing::LogCapture logs;
};

TEST_F(HeldShortcuts, PartsOfAChord) {
    using P = HeldPart;
    EXPECT_TRUE(held_parts_of_chord(std::nullopt).empty());
    // The order is fixed: Command, Control, Shift, Option, then the key. It does not follow the
    // order of the bits.
    EXPECT_EQ(held_parts_of_chord(KeyChord{CMD | SHIFT | CTRL | OPT, K}),
              (std::vector<P>{{P::Kind::Command, 0}, {P::Kind::Control, 0}, {P::Kind::Shift, 0}, {P::Kind::Option, 0}, P::key(K)}));
    EXPECT_EQ(held_parts_of_chord(KeyChord{SUPER, 4}), (std::vector<P>{{P::Kind::Command, 0}, P::key(4)}));
    EXPECT_EQ(held_parts_of_chord(KeyChord{0, 4}), (std::vector<P>{P::key(4)}));
}

TEST_F(HeldShortcuts, PressAndReleaseOneChord) {
    transition_held_chord(std::nullopt, KeyChord{CMD | SHIFT, K});
    // A modifier's down event already carries its own flag: Command gives 0x100000, and Shift's
    // 0x20000 makes it 0x120000. The release runs backwards, and a modifier's up event has already
    // lost its flag.
    EXPECT_EQ(take(), (std::vector<PostedKey>{{kCommand, true, 0x100000}, {kShift, true, 0x120000}, {40, true, 0x120000}}));
    transition_held_chord(KeyChord{CMD | SHIFT, K}, std::nullopt);
    EXPECT_EQ(take(), (std::vector<PostedKey>{{40, false, 0x120000}, {kShift, false, 0x100000}, {kCommand, false, 0}}));
    EXPECT_TRUE(test::all_marked_at_hid_tap(*sim.events));

    transition_held_chord(std::nullopt, KeyChord{CTRL | OPT, 40});
    transition_held_chord(KeyChord{CTRL | OPT, 40}, std::nullopt);
    EXPECT_EQ(take(), (std::vector<PostedKey>{{kControl, true, 0x40000}, {kOption, true, 0xC0000}, {36, true, 0xC0000},
                                              {36, false, 0xC0000}, {kOption, false, 0x40000}, {kControl, false, 0}}));
}

// Two controls held and let go at once from two threads (the button worker and the hook): the
// shared counts stay whole, so every part that went down comes up and nothing stays held.
TEST_F(HeldShortcuts, ChordsFromTwoThreadsAtOnce) {
    auto hold_and_release = [](KeyChord chord) {
        for (int i = 0; i < 200; ++i) {
            transition_held_chord(std::nullopt, chord);
            transition_held_chord(chord, std::nullopt);
        }
    };
    std::thread a(hold_and_release, KeyChord{CMD, C});
    std::thread b(hold_and_release, KeyChord{CMD | SHIFT, V});
    a.join();
    b.join();
    // The order in which the threads interleave is open, so only the sum per key code is checked:
    // downs minus ups must be 0.
    std::map<std::uint16_t, int> held;
    for (const auto& key : take()) held[key.code] += key.down ? 1 : -1;
    for (const auto& [code, count] : held) EXPECT_EQ(count, 0) << code;
    // A bare K must carry flags 0, as no modifier may be left over from either thread.
    transition_held_chord(std::nullopt, KeyChord{0, K});
    EXPECT_EQ(take(), (std::vector<PostedKey>{{40, true, 0}}));
}

TEST_F(HeldShortcuts, OverlappingChordsShareCommand) {
    transition_held_chord(std::nullopt, KeyChord{CMD, C});
    transition_held_chord(std::nullopt, KeyChord{CMD, V});
    EXPECT_EQ(take(), (std::vector<PostedKey>{{kCommand, true, 0x100000}, {8, true, 0x100000}, {9, true, 0x100000}}));
    transition_held_chord(KeyChord{CMD, C}, std::nullopt);
    EXPECT_EQ(take(), (std::vector<PostedKey>{{8, false, 0x100000}}));
    transition_held_chord(KeyChord{CMD, V}, std::nullopt);
    EXPECT_EQ(take(), (std::vector<PostedKey>{{9, false, 0x100000}, {kCommand, false, 0}}));
}

TEST_F(HeldShortcuts, ChangingTheChordPostsOnlyTheDifference) {
    transition_held_chord(std::nullopt, KeyChord{CMD, C});
    take();
    // Command is in both the old and the new chord, so it posts no event of its own; the old key
    // goes up before the new one goes down.
    transition_held_chord(KeyChord{CMD, C}, KeyChord{CMD, V});
    EXPECT_EQ(take(), (std::vector<PostedKey>{{8, false, 0x100000}, {9, true, 0x100000}}));
    transition_held_chord(KeyChord{CMD, V}, std::nullopt);
    EXPECT_EQ(take(), (std::vector<PostedKey>{{9, false, 0x100000}, {kCommand, false, 0}}));
}

TEST_F(HeldShortcuts, SameChordHeldTwice) {
    transition_held_chord(std::nullopt, KeyChord{CMD, K});
    transition_held_chord(std::nullopt, KeyChord{SUPER, K});  // the same parts
    EXPECT_EQ(take(), (std::vector<PostedKey>{{kCommand, true, 0x100000}, {40, true, 0x100000}}));
    transition_held_chord(KeyChord{CMD, K}, std::nullopt);
    // Both parts still have one holder left, so the first release posts nothing.
    EXPECT_TRUE(take().empty());
    transition_held_chord(KeyChord{SUPER, K}, std::nullopt);
    EXPECT_EQ(take(), (std::vector<PostedKey>{{40, false, 0x100000}, {kCommand, false, 0}}));
}

TEST_F(HeldShortcuts, ReleasingAChordThatIsNotHeldPostsNothing) {
    transition_held_chord(KeyChord{CMD, C}, std::nullopt);
    EXPECT_TRUE(take().empty());
    // Nor does it lower a modifier another held chord still holds.
    transition_held_chord(std::nullopt, KeyChord{CMD, V});
    take();
    // Command is down here, but for Cmd+V. Releasing a chord that was never pressed must not use
    // up that hold, or V would lose its modifier.
    transition_held_chord(KeyChord{CMD, C}, std::nullopt);
    EXPECT_TRUE(take().empty());
    transition_held_chord(KeyChord{CMD, V}, std::nullopt);
    EXPECT_EQ(take(), (std::vector<PostedKey>{{9, false, 0x100000}, {kCommand, false, 0}}));
}

TEST_F(HeldShortcuts, UnmappedKeyMovesOnlyTheModifiers) {
    constexpr std::string_view kWarn = "held shortcut usage has no macOS mapping — edge ignored";
    transition_held_chord(std::nullopt, KeyChord{CMD, 57});  // Caps Lock has no key code
    EXPECT_EQ(take(), (std::vector<PostedKey>{{kCommand, true, 0x100000}}));
    transition_held_chord(KeyChord{CMD, 57}, std::nullopt);
    EXPECT_EQ(take(), (std::vector<PostedKey>{{kCommand, false, 0}}));
    auto records = logs.find(kWarn, "quilmet_inject::inject::macos");
    ASSERT_EQ(records.size(), 2u);  // at both edges
    EXPECT_EQ(*records[0].field("usage"), "57");
}

TEST_F(HeldShortcuts, KeyGoesUpWithTheCodeItWentDownWith) {
    transition_held_chord(std::nullopt, KeyChord{0, 20});  // q on the US layout: 12
    auto layout = platform::sim::SimKeyboardLayout::us_layout();
    layout.keys[0] = {U'q', 0};
    layout.keys[12] = {U'a', 0};
    sim.text_input->set_layout(layout);
    // The layout now puts q on code 0, but the release must repeat code 12; an up event for code 0
    // would leave the key that went down held.
    transition_held_chord(KeyChord{0, 20}, std::nullopt);
    EXPECT_EQ(take(), (std::vector<PostedKey>{{12, true, 0}, {12, false, 0}}));
    transition_held_chord(std::nullopt, KeyChord{0, 20});  // the new layout from now on
    EXPECT_EQ(take(), (std::vector<PostedKey>{{0, true, 0}}));
}

}  // namespace
}  // namespace quilmet::inject
