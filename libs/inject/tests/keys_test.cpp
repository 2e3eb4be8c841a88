/*
 * Checks how shortcuts and text become synthetic keyboard events, against a simulated input
 * platform. A HID usage is first looked up through the current keyboard layout by the character it
 * should type, and a fixed table answers when the layout has no match or cannot be read in time.
 * The resulting key code and modifier flags are then posted as a down event and an up event. The
 * fixture gives each test its own simulated input and log capture, so posted events, live object
 * counts and log records can be compared after the calls. Failures are injected by naming the
 * system call that should fail.
 */
#include "quilmet/inject/keys.hpp"

#include <gtest/gtest.h>

#include "inject_test_support.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::inject {
namespace {

using platform::sim::SimKeyboardLayout;
using test::posted_keys;
using test::PostedKey;

// CMD and SUPER are separate input bits, yet both end up as the single Command flag 0x100000 on
// the posted event.
constexpr std::uint8_t CMD = 0x01, SHIFT = 0x02, CTRL = 0x04, OPT = 0x08, SUPER = 0x10;

class Keys : public ::testing::Test {
protected:
    platform::sim::ScopedSimInput sim;
    testing::LogCapture logs;
};

TEST_F(Keys, UsageTableOnUsLayoutAndWithoutOne) {
    // Pairs of HID usage and expected macOS key code. Code 0 is a real key (usage 4), which is why
    // the result is an optional and a missing mapping cannot be written as 0. The rows with {} are
    // usages that must yield nothing, including gaps inside the mapped range such as 50 and 57.
    const std::pair<std::uint8_t, std::optional<std::uint16_t>> table[] = {
        {4, 0},    {5, 11},   {6, 8},    {7, 2},    {8, 14},   {9, 3},    {10, 5},   {11, 4},   {12, 34},
        {13, 38},  {14, 40},  {15, 37},  {16, 46},  {17, 45},  {18, 31},  {19, 35},  {20, 12},  {21, 15},
        {22, 1},   {23, 17},  {24, 32},  {25, 9},   {26, 13},  {27, 7},   {28, 16},  {29, 6},   {30, 18},
        {31, 19},  {32, 20},  {33, 21},  {34, 23},  {35, 22},  {36, 26},  {37, 28},  {38, 25},  {39, 29},
        {40, 36},  {41, 53},  {42, 51},  {43, 48},  {44, 49},  {45, 27},  {46, 24},  {47, 33},  {48, 30},
        {49, 42},  {51, 41},  {52, 39},  {53, 50},  {54, 43},  {55, 47},  {56, 44},  {58, 122}, {59, 120},
        {60, 99},  {61, 118}, {62, 96},  {63, 97},  {64, 98},  {65, 100}, {66, 101}, {67, 109}, {68, 103},
        {69, 111}, {74, 115}, {75, 116}, {76, 117}, {77, 119}, {78, 121}, {79, 124}, {80, 123}, {81, 125},
        {82, 126}, {104, 105}, {105, 107}, {106, 113}, {107, 106}, {108, 64}, {109, 79}, {110, 80}, {111, 90},
        {0, {}},   {3, {}},   {50, {}},  {57, {}},  {70, {}},  {73, {}},  {83, {}},  {103, {}}, {112, {}},
        {255, {}},
    };
    // The pass with a layout has to come first, because removing the layout is not undone. Both
    // passes expect the same codes, so the fixed table must agree with the US layout.
    for (bool with_layout : {true, false}) {
        if (!with_layout) sim.text_input->set_layout(std::nullopt);
        for (const auto& [usage, code] : table) {
            EXPECT_EQ(hid_usage_to_macos_keycode(usage, false), code) << int(usage) << " layout " << with_layout;
        }
    }
    EXPECT_EQ(sim.text_input->live_sources(), 0u);  // every input source was released
}

TEST_F(Keys, LayoutDecidesLettersAndPunctuation) {
    // In a key entry the first character is the plain one and the second is the one typed with
    // Command held. A second value of 0 means no separate character: cmd+q below still finds q on
    // key 0.
    auto layout = SimKeyboardLayout::us_layout();
    layout.keys[0] = {U'q', 0};  // the ANSI A key types q, the Q key types a
    layout.keys[12] = {U'a', 0};
    layout.keys.erase(33);  // no plain "["
    layout.keys[5] = {U'g', U'c'};  // types c while Command is down
    layout.keys[8] = {U'c', U'x'};
    sim.text_input->set_layout(layout);

    // The fixed code for usage 20 is 12, so key 0 in the result can only have come from the
    // layout. Usage 47 shows the other path: no key types "[" any more, so the fixed code 33 is
    // used.
    press_shortcut(CMD, 20);  // cmd+q
    press_shortcut(0, 47);    // [
    EXPECT_EQ(posted_keys(*sim.events), (std::vector<PostedKey>{{0, true, 0x100000}, {0, false, 0x100000},
                                                                {33, true, 0}, {33, false, 0}}));
    // The Command flag reaches the layout: with Command, c is on key 5; without, on key 8.
    EXPECT_EQ(hid_usage_to_macos_keycode(6, true), 5);
    EXPECT_EQ(hid_usage_to_macos_keycode(6, false), 8);
    // A key that types a surrogate unit never matches.
    layout.keys[1] = {U'\U0001F600', 0};
    sim.text_input->set_layout(layout);
    // U+1F600 is the UTF-16 pair D83D DE00. Looking up its first half must not find key 1, since
    // half a character is not what that key types.
    EXPECT_EQ(keycode_for_character(0xD83D, false), std::nullopt);
}

TEST_F(Keys, JisKeysAreTriedAfterTheMainBlock) {
    SimKeyboardLayout layout;
    layout.keys[93] = {U'\u00A5', 0};  // Yen
    layout.keys[94] = {U'_', 0};
    // Both 60 and 94 type an underscore, so a plain ascending scan over the codes would stop at
    // 60. The expected 94 shows that the search leaves the main block and goes straight to the two
    // JIS codes.
    layout.keys[60] = {U'_', 0};  // above 50 and not 93/94: never tried
    sim.text_input->set_layout(layout);
    EXPECT_EQ(keycode_for_character(0xA5, false), 93);
    EXPECT_EQ(keycode_for_character('_', false), 94);
}

TEST_F(Keys, Chords) {
    // Usage 14 is key code 40, and the flags add up as Command 0x100000 plus Shift 0x20000, giving
    // 0x120000. Control 0x40000 and Option 0x80000 give 0xC0000 in the same way.
    press_shortcut(CMD | SHIFT, 14);  // cmd+shift+k
    press_shortcut(SUPER, 14);        // super alone counts as Command
    press_shortcut(CTRL | OPT, 40);   // ctrl+opt+Return
    EXPECT_EQ(posted_keys(*sim.events),
              (std::vector<PostedKey>{{40, true, 0x120000}, {40, false, 0x120000}, {40, true, 0x100000},
                                      {40, false, 0x100000}, {36, true, 0xC0000}, {36, false, 0xC0000}}));
    EXPECT_TRUE(test::all_marked_at_hid_tap(*sim.events));
    EXPECT_EQ(sim.events->live_objects(), 0u);

    // Emptied so that the final check covers just the unmapped usages, which must post nothing
    // even though a modifier was requested.
    sim.events->clear_posted();
    for (std::uint8_t usage : {50, 57}) {
        press_shortcut(CMD, usage);
        auto records = logs.find("shortcut usage has no macOS mapping", "quilmet_inject::inject::macos");
        // Log records pile up over the loop, so back() picks the one from the current usage.
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(*records.back().field("usage"), std::to_string(usage));
    }
    EXPECT_TRUE(sim.events->posted().empty());
}

TEST_F(Keys, FailedEventsAreLoggedAndTheUpStillPosted) {
    // One injected failure hits the key-down, which is created first. The up must still go out, so
    // that a failure halfway never skips the release.
    sim.events->calls().fail("CGEventCreateKeyboardEvent", 0, 1);
    press_shortcut(CMD, 6);
    EXPECT_EQ(posted_keys(*sim.events), (std::vector<PostedKey>{{8, false, 0x100000}}));
    auto records = logs.find("CGEvent::new_keyboard_event failed", "quilmet_inject::inject::macos");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].field("phase"), "Down");

    sim.events->clear_posted();
    // Two failures are needed because the down and the up each create their own event source. With
    // one, the up would still be posted.
    sim.events->calls().fail("CGEventSourceCreate", 0, 2);
    press_shortcut(CMD, 6);
    EXPECT_TRUE(sim.events->posted().empty());
    EXPECT_EQ(logs.count("CGEventSource::new failed"), 2u);
}

TEST_F(Keys, BlockedMainThreadFallsBackToTheFixedCode) {
    auto layout = SimKeyboardLayout::us_layout();
    layout.keys[8] = {U'z', 0};
    layout.keys[6] = {U'c', 0};  // the layout would put c elsewhere
    sim.text_input->set_layout(layout);
    sim.dispatch->block_main_queue();
    // Key 8 is the fixed code for usage 6. Had the layout been read, the answer would have been
    // key 6, so the result tells the two paths apart.
    press_shortcut(CMD, 6);  // cmd+c
    EXPECT_EQ(posted_keys(*sim.events), (std::vector<PostedKey>{{8, true, 0x100000}, {8, false, 0x100000}}));
    auto records = logs.find("main thread did not answer in time");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].field("what"), "keyboard layout");
    // The layout request that timed out is still queued. Unblocking and draining runs it here,
    // while the simulated platform still exists, and not during teardown.
    sim.dispatch->unblock_main_queue();
    sim.dispatch->sim_main_queue()->drain();
}

TEST_F(Keys, TypeText) {
    // Four characters make four events. The emoji needs two UTF-16 units, and both travel in one
    // event, because splitting the pair would deliver two invalid halves.
    type_text("a\u00e9\U0001F600\t");
    auto posted = sim.events->posted();
    ASSERT_EQ(posted.size(), 4u);
    const std::vector<std::vector<std::uint16_t>> units = {{0x61}, {0xE9}, {0xD83D, 0xDE00}, {0x09}};
    for (std::size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(posted[i].event.unicode, units[i]) << i;
        // The text is carried by the unicode units alone; key code 0 is the same for each
        // character and no layout lookup shows in it.
        EXPECT_EQ(posted[i].event.key_code, 0);
        EXPECT_EQ(posted[i].event.key_down, true);  // no key-up events
        EXPECT_EQ(posted[i].event.flags, 0u);
    }
    EXPECT_TRUE(test::all_marked_at_hid_tap(*sim.events));
    EXPECT_EQ(sim.events->calls().count("CGEventSourceCreate"), 1u);  // one source for the whole text

    sim.events->clear_posted();
    type_text("");
    EXPECT_TRUE(sim.events->posted().empty());

    // A character whose event cannot be created is skipped and logged, and typing goes on: x is
    // lost, y arrives.
    sim.events->calls().fail("CGEventCreateKeyboardEvent", 0, 1);
    type_text("xy");
    ASSERT_EQ(sim.events->posted().size(), 1u);
    EXPECT_EQ(sim.events->posted()[0].event.unicode, std::vector<std::uint16_t>{'y'});
    EXPECT_EQ(logs.count("CGEvent::new_keyboard_event failed in type_text"), 1u);

    sim.events->clear_posted();
    // Without the shared source nothing can be typed, so the call gives up once for the whole text
    // and logs one record, not one per character.
    sim.events->calls().fail("CGEventSourceCreate", 0, 1);
    type_text("xy");
    EXPECT_TRUE(sim.events->posted().empty());
    EXPECT_EQ(logs.count("CGEventSource::new failed for type_text"), 1u);
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

}  // namespace
}  // namespace quilmet::inject
