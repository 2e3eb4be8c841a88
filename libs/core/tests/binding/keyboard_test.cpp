#include "quilmet/core/config/keyboard.hpp"

#include <gtest/gtest.h>

#include "toml_value.hpp"

namespace quilmet::core::config {
namespace {

using binding::Action;
using binding::ActionKind;

KeyTrigger trigger(std::uint16_t code, bool shift = false, bool control = false, bool option = false,
                   bool command = false) {
    return KeyTrigger{shift, control, option, command, code};
}

TEST(BindingKeyTrigger, Accepted) {
    const std::pair<std::string_view, KeyTrigger> cases[] = {
        {"f5", trigger(96)},
        {"esc", trigger(53)},
        {"ESC", trigger(53)},
        {"cmd+shift+f5", trigger(96, true, false, false, true)},
        {"shift+cmd+f5", trigger(96, true, false, false, true)},
        {"command+shift+F5", trigger(96, true, false, false, true)},
        {"ctrl+alt+f19", trigger(80, false, true, true, false)},
        {"control+option+f19", trigger(80, false, true, true, false)},
        {"cmd+cmd+f1", trigger(122, false, false, false, true)},
        {"f10", trigger(109)},
        {"f17", trigger(64)},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto r = parse_key_trigger(text);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, expected);
    }
}

TEST(BindingKeyTrigger, Refused) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "empty segment"},
        {"+f5", "empty segment"},
        {"f5+", "empty segment"},
        {"cmd++f5", "empty segment"},
        {"bad++f20", "empty segment"},
        {"cmd + f5", "unknown modifier 'cmd '"},
        {"Hyper+F1", "unknown modifier 'hyper'"},
        {"cmd+F20", "unknown key 'f20'"},
        {"Escape", "unknown key 'escape'"},
        {"cmd+shift", "unknown key 'shift'"},
        {"super+f1", "unknown modifier 'super'"},
        {"bad+f20", "unknown modifier 'bad'"},
        {" f5", "unknown key ' f5'"},
        {"a", "unknown key 'a'"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = parse_key_trigger(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), message);
    }
}

TEST(BindingKeyTrigger, OrderedByKeyCodeThenFlags) {
    EXPECT_LT(trigger(53, true, true, true, true), trigger(96));
    EXPECT_LT(trigger(96, false, true), trigger(96, true));
    EXPECT_LT(trigger(96, true, false, false, false), trigger(96, true, false, false, true));
}

ReadResult<KeyboardConfig> read_document(std::string_view text) {
    return read_toml<KeyboardConfig>(text, [](const Value& root) -> ReadResult<KeyboardConfig> {
        auto entries = root.entries();
        if (entries.empty()) return KeyboardConfig{};
        return deserialize_keyboard_config(entries.front().value());
    });
}

TEST(BindingKeyboardConfig, Table) {
    auto config = read_document(
        "[keyboard.bindings]\n"
        "'cmd+f5' = 'Copy'\n"
        "esc = { TypeText = 'bye' }\n"
        "'Command+F5' = 'Paste'\n"
        "f6 = { Copy = {} }\n");
    ASSERT_TRUE(config) << config.error().render();
    ASSERT_EQ(config->bindings.size(), 3u);
    EXPECT_EQ(config->bindings.at(trigger(96, false, false, false, true)), Action(ActionKind::Paste));
    EXPECT_EQ(config->bindings.at(trigger(53)), Action::type_text("bye"));
    EXPECT_EQ(config->bindings.at(trigger(97)), Action(ActionKind::Copy));
    EXPECT_EQ(config->bindings.begin()->first, trigger(53));

    EXPECT_TRUE(read_document("[keyboard]\n")->bindings.empty());
    EXPECT_TRUE(read_document("")->bindings.empty());
}

TEST(BindingKeyboardConfig, Errors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[keyboard]\nbindings = {}\nextra = 1\n", "unknown field `extra`, expected `bindings`"},
        {"keyboard = 'x'\n", "invalid type: string \"x\", expected struct KeyboardConfig"},
        {"keyboard = { bindings = 'x' }\n", "invalid type: string \"x\", expected a map"},
        {"keyboard = { bindings = ['x'] }\n", "invalid type: sequence, expected a map"},
        {"[keyboard.bindings]\n'cmd+F20' = 'Copy'\n", "invalid key trigger: unknown key 'f20'"},
        {"[keyboard.bindings]\n'' = 'Copy'\n", "invalid key trigger: empty segment"},
        {"[keyboard.bindings]\nf5 = 'copy'\n", "unknown variant `copy`, expected one of `None`, "},
        {"[keyboard.bindings]\nf5 = { short = 'Copy', long = 'Paste' }\n",
         "wanted exactly 1 element, more than 1 element"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = read_document(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(message)) << r.error().message();
    }
}

}  // namespace
}  // namespace quilmet::core::config
