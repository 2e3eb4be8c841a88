#include "quilmet/core/binding/shortcut.hpp"

#include <gtest/gtest.h>

#include "toml_value.hpp"

namespace quilmet::core::binding {
namespace {

TEST(BindingShortcut, AcceptedTexts) {
    const struct {
        std::string_view text;
        KeyChord chord;
    } cases[] = {
        {"cmd+shift+k", {0x03, 0x0E}},
        {"Cmd+Shift+Z", {0x03, 0x1D}},
        {"Ctrl+Shift+Tab", {0x06, 0x2B}},
        {"Cmd+Ctrl+Q", {0x05, 0x14}},
        {"Cmd+[", {0x01, 0x2F}},
        {"Cmd+]", {0x01, 0x30}},
        {" Cmd + K ", {0x01, 0x0E}},
        {"\xC2\xA0"
         "cmd+\xC2\xA0k\xE3\x80\x80",
         {0x01, 0x0E}},
        {"\tcmd\n+\r\v\fk\xE2\x80\xAF", {0x01, 0x0E}},
        {"k+cmd", {0x01, 0x0E}},
        {"cmd+command+k", {0x01, 0x0E}},
        {"super+k", {0x10, 0x0E}},
        {"win+k", {0x10, 0x0E}},
        {"META+k", {0x10, 0x0E}},
        {"alt+k", {0x08, 0x0E}},
        {"option+k", {0x08, 0x0E}},
        {"ctrl+k", {0x04, 0x0E}},
        {"control+k", {0x04, 0x0E}},
        {"f", {0x00, 0x09}},
        {"F1", {0x00, 0x3A}},
        {"f01", {0x00, 0x3A}},
        {"f12", {0x00, 0x45}},
        {"f13", {0x00, 0x68}},
        {"f20", {0x00, 0x6F}},
        {"PAGE-DOWN", {0x00, 0x4E}},
        {"pagedown", {0x00, 0x4E}},
        {"PageDown", {0x00, 0x4E}},
        {"page-up", {0x00, 0x4B}},
        {"return", {0x00, 0x28}},
        {"escape", {0x00, 0x29}},
        {"0", {0x00, 0x27}},
        {"1", {0x00, 0x1E}},
        {"-", {0x00, 0x2D}},
        {"\\", {0x00, 0x31}},
        {";", {0x00, 0x33}},
        {"`", {0x00, 0x35}},
        {"/", {0x00, 0x38}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_key_shortcut(c.text);
        ASSERT_TRUE(r) << fmt::format("{}", r.error());
        EXPECT_EQ(*r, c.chord);
    }
}

TEST(BindingShortcut, RefusedTextsWithTheirDisplay) {
    const struct {
        std::string_view text;
        ShortcutError error;
        std::string_view display;
    } cases[] = {
        {"", ShortcutError::empty(), "keyboard shortcut must not be empty"},
        {" \t\xC2\xA0 ", ShortcutError::empty(), "keyboard shortcut must not be empty"},
        {"cmd+shift", ShortcutError::no_key(), "keyboard shortcut must contain a key"},
        {"cmd+", ShortcutError::unsupported_token(""), "unsupported shortcut token: "},
        {"+k", ShortcutError::unsupported_token(""), "unsupported shortcut token: "},
        {"cmd++k", ShortcutError::unsupported_token(""), "unsupported shortcut token: "},
        {"cmd+ +k", ShortcutError::unsupported_token(" "), "unsupported shortcut token:  "},
        {"a+b", ShortcutError::multiple_keys(), "keyboard shortcut must contain exactly one key"},
        {"a+bogus", ShortcutError::multiple_keys(), "keyboard shortcut must contain exactly one key"},
        {"bogus+a", ShortcutError::unsupported_token("bogus"), "unsupported shortcut token: bogus"},
        {"cmd+Hyper", ShortcutError::unsupported_token("Hyper"), "unsupported shortcut token: Hyper"},
        {"f0", ShortcutError::unsupported_token("f0"), "unsupported shortcut token: f0"},
        {"f21", ShortcutError::unsupported_token("f21"), "unsupported shortcut token: f21"},
        {"F255", ShortcutError::unsupported_token("F255"), "unsupported shortcut token: F255"},
        {"f256", ShortcutError::unsupported_token("f256"), "unsupported shortcut token: f256"},
        {"f1x", ShortcutError::unsupported_token("f1x"), "unsupported shortcut token: f1x"},
        {"pgdn", ShortcutError::unsupported_token("pgdn"), "unsupported shortcut token: pgdn"},
        {"del", ShortcutError::unsupported_token("del"), "unsupported shortcut token: del"},
        {"insert", ShortcutError::unsupported_token("insert"), "unsupported shortcut token: insert"},
        {"!", ShortcutError::unsupported_token("!"), "unsupported shortcut token: !"},
        {"\xC3\xA9", ShortcutError::unsupported_token("\xC3\xA9"), "unsupported shortcut token: \xC3\xA9"},
        {"\xC3\x89", ShortcutError::unsupported_token("\xC3\x89"), "unsupported shortcut token: \xC3\x89"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_key_shortcut(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(fmt::format("{}", r.error()), c.display);
    }
    EXPECT_EQ(fmt::format("{}", ShortcutError::unsupported_modifier_bits(0xE0)),
              "unsupported shortcut modifier bits: 0xe0");
}

TEST(BindingShortcut, ChordLabels) {
    const struct {
        KeyChord chord;
        std::string_view label;
    } cases[] = {
        {{0x03, 0x0E}, "Cmd+Shift+K"}, {{0x1F, 0x28}, "Cmd+Super+Ctrl+Alt+Shift+Enter"},
        {{0x00, 0x29}, "Escape"},      {{0x00, 0x32}, "Usage 0x32"},
        {{0x00, 0x39}, "Usage 0x39"},  {{0x00, 0x46}, "Usage 0x46"},
        {{0x00, 0x49}, "Usage 0x49"},  {{0x00, 0x70}, "Usage 0x70"},
        {{0x00, 0x00}, "Usage 0x00"},  {{0x00, 0x3A}, "F1"},
        {{0x00, 0x6F}, "F20"},         {{0xE0, 0x04}, "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_key_chord_label(c.chord), c.label);
}

// Every chord the parser can produce survives label and parse.
TEST(BindingShortcut, EveryParsableChordRoundTripsThroughItsLabel) {
    int keys = 0;
    for (int usage = 0; usage < 256; ++usage) {
        const auto label = fmt_key_chord_label(0, static_cast<std::uint8_t>(usage));
        if (label.starts_with("Usage ")) continue;
        ++keys;
        for (int modifiers = 0; modifiers < 32; ++modifiers) {
            const KeyChord chord{static_cast<std::uint8_t>(modifiers), static_cast<std::uint8_t>(usage)};
            const auto text = fmt_key_chord_label(chord);
            auto back = parse_key_shortcut(text);
            ASSERT_TRUE(back) << text;
            EXPECT_EQ(*back, chord) << text;
        }
    }
    // 26 letters, 10 digits, 5 named, 11 punctuation, 20 function keys, 9 navigation keys.
    EXPECT_EQ(keys, 81);
}

TEST(BindingShortcut, ReadFromValue) {
    EXPECT_EQ(read_key_chord(testing::TomlValue("'Cmd+C'")).value(), (KeyChord{0x01, 0x06}));
    EXPECT_EQ(testing::error_of(read_key_chord, "'cmd+shift'"), "keyboard shortcut must contain a key");
    EXPECT_EQ(testing::error_of(read_key_chord, "1"), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace quilmet::core::binding
