#include "quilmet/core/binding/workflow.hpp"

#include <gtest/gtest.h>

#include "toml_value.hpp"

namespace quilmet::core::binding {
namespace {

using testing::TomlValue;

Result<std::vector<WorkflowStep>, std::string> steps_of(std::string_view text,
                                                        ActionContext context = ActionContext::Standalone) {
    TomlValue v(text);
    auto r = read_workflow_steps(v, context);
    if (!r) return err(r.error().message());
    return std::move(r).value();
}

TEST(BindingWorkflow, FiveStepsInFileOrder) {
    auto steps = steps_of(
        "[{ TypeText = 'hello' }, { PressKey = 'Cmd+C' }, { Delay = { millis = 250 } },"
        " { RunAppleScript = 'beep' }, { RunShellCommand = 'say hi' }]");
    const std::vector<WorkflowStep> expected = {step::TypeText{"hello"}, step::PressKey{{0x01, 0x06}},
                                                step::Delay{250}, step::RunAppleScript{"beep"},
                                                step::RunShellCommand{"say hi"}};
    EXPECT_EQ(steps.value(), expected);
}

TEST(BindingWorkflow, ArrayOfTablesAndTextsKeptExactly) {
    auto doc = config::parse_toml("[[w]]\nTypeText = ''\n[[w]]\nTypeText = '  padded  '\n");
    ASSERT_TRUE(doc);
    auto entries = doc->root().entries();
    auto steps = read_workflow_steps(entries.front().value());
    const std::vector<WorkflowStep> expected = {step::TypeText{""}, step::TypeText{"  padded  "}};
    EXPECT_EQ(steps.value(), expected);
    EXPECT_TRUE(steps_of("[]").value().empty());
}

TEST(BindingWorkflow, DelayForms) {
    const struct {
        std::string_view payload;
        std::optional<std::uint64_t> millis;  // none: refused
        std::string_view message;             // standalone error, when refused
    } cases[] = {
        {"{ millis = 250 }", 250, ""},
        {"[250]", 250, ""},
        {"[250, 500]", 250, ""},
        {"{ millis = 0 }", 0, ""},
        {"{ millis = 9223372036854775807 }", 9223372036854775807ULL, ""},
        {"{ millis = -1 }", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {"{ millis = 2.5 }", std::nullopt, "invalid type: floating point `2.5`, expected u64"},
        {"{ millis = '250' }", std::nullopt, "invalid type: string \"250\", expected u64"},
        {"{}", std::nullopt, "missing field `millis`"},
        {"[]", std::nullopt, "invalid length 0, expected struct variant WorkflowStep::Delay with 1 element"},
        {"['250']", std::nullopt, "invalid type: string \"250\", expected u64"},
        {"250", std::nullopt, "invalid type: integer `250`, expected struct variant WorkflowStep::Delay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto text = fmt::format("[{{ Delay = {} }}]", c.payload);
        for (auto context : {ActionContext::Standalone, ActionContext::InBindings}) {
            auto r = steps_of(text, context);
            if (c.millis) {
                ASSERT_TRUE(r) << r.error();
                EXPECT_EQ(r->front(), WorkflowStep(step::Delay{*c.millis}));
            } else {
                ASSERT_FALSE(r);
                if (context == ActionContext::Standalone) {
                    EXPECT_EQ(r.error(), c.message);
                }
            }
        }
    }
}

TEST(BindingWorkflow, DelayExtraKeyDependsOnWhereTheActionStands) {
    // Checked before `millis` is read when standalone, so the bad value does not decide.
    EXPECT_EQ(steps_of("[{ Delay = { millis = -1, pause = 1 } }]").error(),
              "unknown field `pause`, expected `millis`");
    EXPECT_EQ(steps_of("[{ Delay = { millis = 5, pause = 1 } }]", ActionContext::InBindings).value(),
              std::vector<WorkflowStep>{step::Delay{5}});
    EXPECT_EQ(steps_of("[{ Delay = { pause = 1 } }]", ActionContext::InBindings).error(),
              "missing field `millis`");
}

TEST(BindingWorkflow, StepErrors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[{ TypeText = 'a', PressKey = 'k' }]", "wanted exactly 1 element, more than 1 element"},
        {"[{}]", "wanted exactly 1 element, found 0 elements"},
        {"[{ typetext = 'a' }]",
         "unknown variant `typetext`, expected one of `TypeText`, `PressKey`, `Delay`, `RunAppleScript`, "
         "`RunShellCommand`"},
        {"['Delay']", "invalid type: unit variant, expected struct variant"},
        {"['TypeText']", "invalid type: unit variant, expected newtype variant"},
        {"['Wait']",
         "unknown variant `Wait`, expected one of `TypeText`, `PressKey`, `Delay`, `RunAppleScript`, "
         "`RunShellCommand`"},
        {"[5]", "wanted string or table"},
        {"[{ PressKey = 'cmd+shift' }]", "keyboard shortcut must contain a key"},
        {"[{ PressKey = '' }]", "keyboard shortcut must not be empty"},
        {"[{ TypeText = 1 }]", "invalid type: integer `1`, expected a string"},
        {"{ TypeText = 'a' }", "invalid type: map, expected a sequence"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(steps_of(text).error(), message);
    }
}

TEST(BindingApplicationTarget, DisplayNameDerivation) {
    const struct {
        std::string_view path;
        std::string_view display_name;
        std::string_view expected_path;
        std::string_view expected_name;
    } cases[] = {
        {"  /Applications/Safari.app  ", "", "/Applications/Safari.app", "Safari"},
        {"/Applications/Safari.app", "  My Browser ", "/Applications/Safari.app", "My Browser"},
        {"/Applications/Safari.app", "   ", "/Applications/Safari.app", "Safari"},
        {"/Applications/Safari.app", "\xC2\xA0", "/Applications/Safari.app", "Safari"},
        {"/Applications/Tool", "", "/Applications/Tool", "Tool"},
        {"Foo.app/", "", "Foo.app/", "Foo"},
        {"Foo.app/.", "", "Foo.app/.", "Foo"},
        {"/Applications//Mail.app//", "", "/Applications//Mail.app//", "Mail"},
        {"/", "", "/", "/"},
        {".", "", ".", "."},
        {"/opt/..", "", "/opt/..", "/opt/.."},
        {"/opt/.hidden", "", "/opt/.hidden", ".hidden"},
        {"name.", "", "name.", "name"},
        {"archive.tar.gz", "", "archive.tar.gz", "archive.tar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto target = application_target_from_wire({std::string(c.path), std::string(c.display_name)});
        ASSERT_TRUE(target);
        EXPECT_EQ(target->path, c.expected_path);
        EXPECT_EQ(target->display_name, c.expected_name);
    }
    EXPECT_FALSE(application_target_from_wire({"", "Name"}));
    EXPECT_FALSE(application_target_from_wire({" \t\xE3\x80\x80", ""}));
}

TEST(BindingApplicationTarget, ReadForms) {
    const ApplicationTarget safari{"/Applications/Safari.app", "Safari"};
    EXPECT_EQ(validate_application_target(TomlValue("{ path = '/Applications/Safari.app' }")).value(),
              safari);
    EXPECT_EQ(validate_application_target(TomlValue("['/Applications/Safari.app']")).value(), safari);
    EXPECT_EQ(validate_application_target(TomlValue("['/Applications/Safari.app', '', 'extra']")).value(),
              safari);
    const std::pair<std::string_view, std::string_view> errors[] = {
        {"{ path = '   ' }", "application path must not be empty"},
        {"{ path = '' }", "application path must not be empty"},
        {"{ display_name = 'X' }", "missing field `path`"},
        {"{ path = '/a', name = 'X' }", "unknown field `name`, expected `path` or `display_name`"},
        {"{ path = 5 }", "invalid type: integer `5`, expected a string"},
        {"[]", "invalid length 0, expected struct ApplicationTargetWire with 2 elements"},
        {"'Safari'", "invalid type: string \"Safari\", expected struct ApplicationTargetWire"},
    };
    for (const auto& [text, message] : errors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(testing::error_of(validate_application_target, text), message);
    }
}

}  // namespace
}  // namespace quilmet::core::binding
