#include "quilmet/core/binding/button.hpp"

#include <gtest/gtest.h>

#include <set>

#include "toml_value.hpp"

namespace quilmet::core::binding {
namespace {

TEST(BindingButton, NamesAndTheirControls) {
    const struct {
        std::string_view text;
        std::optional<Button> expected;
    } cases[] = {
        {"LeftClick", ButtonKind::LeftClick},
        {"WheelTiltRight", ButtonKind::WheelTiltRight},
        {"Back", ButtonKind::Back},
        {"Forward", ButtonKind::Forward},
        {"leftclick", std::nullopt},
        {"LEFTCLICK", std::nullopt},
        {" LeftClick", std::nullopt},
        {"LeftClick ", std::nullopt},
        {"MouseBack", std::nullopt},
        {"MouseForward", std::nullopt},
        {"control:0xC7", Button::control(0xC7)},
        {"control:0xc7", Button::control(0xC7)},
        {"control:0x00c7", Button::control(0xC7)},
        {"control:0x0000000C7", Button::control(0xC7)},
        {"KeyBrightnessDown", Button::control(0xC7)},
        {"control:0x0", Button::control(0)},
        {"control:0xFFFF", Button::control(0xFFFF)},
        {"control:0x0FFFF", Button::control(0xFFFF)},
        {"control:0x10000", std::nullopt},
        {"control:0xFFFFF", std::nullopt},
        {"control:199", std::nullopt},
        {"control:0X1F", std::nullopt},
        {"control:0x", std::nullopt},
        {"control:", std::nullopt},
        {"control:0x+1", std::nullopt},
        {"control:0x1g", std::nullopt},
        {"control:0x 1", std::nullopt},
        {"control:0x0x1", std::nullopt},
        {"control:KeyStar", std::nullopt},
        {"Control:0x1F", std::nullopt},
        {"KeyMultiPlatformHome", Button::control(0xBB)},
        {"keymultiplatformhome", std::nullopt},
        {"KeyMultiPlatformInsert", Button::control(0xBE)},
        {"KeyStar", Button::control(0x1A6)},
        {"Control(Cid(199))", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_button_name(c.text);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.text);
        }
    }
}

TEST(BindingButton, KeyboardTableNamesAndIdsAreUnique) {
    std::set<std::string_view> names;
    std::set<std::uint16_t> ids;
    for (const auto& row : KEYBOARD_CONTROLS) {
        names.insert(row.name);
        ids.insert(row.cid);
        EXPECT_EQ(parse_button_name(row.name).value(), Button::control(row.cid));
    }
    EXPECT_EQ(names.size(), 43u);
    EXPECT_EQ(ids.size(), 43u);
    EXPECT_EQ(ids.count(0x00BD), 0u);
}

TEST(BindingButton, OrderIsKindThenControlId) {
    EXPECT_LT(Button(ButtonKind::LeftClick), Button(ButtonKind::WheelTiltRight));
    EXPECT_LT(Button(ButtonKind::WheelTiltRight), Button::control(0));
    EXPECT_LT(Button::control(10), Button::control(0xC7));
    EXPECT_NE(Button(ButtonKind::Back), Button::control(0x53));
}

TEST(BindingButton, LogForm) {
    EXPECT_EQ(fmt::format("{:?}", Button(ButtonKind::LeftClick)), "LeftClick");
    EXPECT_EQ(fmt::format("{:?}", Button::control(0xC7)), "Control(Cid(199))");
    EXPECT_EQ(fmt::format("{:#?}", Button::control(0xC7)), "Control(\n    Cid(\n        199,\n    ),\n)");
}

TEST(BindingButton, Labels) {
    const std::pair<Button, std::string_view> cases[] = {
        {ButtonKind::LeftClick, "Left Click"},
        {ButtonKind::RightClick, "Right Click"},
        {ButtonKind::MiddleClick, "Middle Click"},
        {ButtonKind::Back, "Back"},
        {ButtonKind::Forward, "Forward"},
        {ButtonKind::DpiToggle, "DPI Toggle"},
        {ButtonKind::Thumbwheel, "Thumb Wheel"},
        {ButtonKind::ThumbwheelScrollUp, "Thumb Wheel Up"},
        {ButtonKind::ThumbwheelScrollDown, "Thumb Wheel Down"},
        {ButtonKind::GestureButton, "Gesture Button"},
        {ButtonKind::HapticPanel, "Haptic Panel"},
        {ButtonKind::WheelTiltLeft, "Tilt Left"},
        {ButtonKind::WheelTiltRight, "Tilt Right"},
        {Button::control(0x00C7), "Brightness Down Key"},
        {Button::control(0x000A), "Calculator Key"},
        {Button::control(0x01A6), "Star Key"},
        {Button::control(0x00C4), "Control 0x00c4"},
        {Button::control(0xBEEF), "Control 0xbeef"},
    };
    for (const auto& [button, label] : cases) {
        EXPECT_EQ(button_label(button), label);
        EXPECT_EQ(fmt::format("{}", button), label);
    }
}

TEST(BindingButton, DeserializeNameReportsTheTextAsWritten) {
    EXPECT_EQ(deserialize_button_name(testing::TomlValue("'KeyStar'")).value(), Button::control(0x1A6));
    EXPECT_EQ(testing::error_of(deserialize_button_name, "'leftclick'"), "unknown button `leftclick`");
    EXPECT_EQ(testing::error_of(deserialize_button_name, "5"),
              "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace quilmet::core::binding
