/*
 * Checks how cycling and selecting DPI presets moves the index in a DpiPresetState and which DPI
 * value comes out. Each case starts from one state and runs its steps in order on it, so a step
 * sees the index that the previous step left. The chosen preset is snapped to the nearest
 * supported value when there are any, and the index still refers to the preset.
 */
#include "quilmet/core/hid/dpi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilmet::core::hid {
namespace {

using Values = std::vector<std::uint16_t>;

const DeviceRoute ROUTE = DeviceRoute::Bolt{"r1", 2};

// By default supported is nullopt, meaning no list is known; an empty list is a separate case with
// the same outcome.
DpiPresetState state_of(Values presets, std::optional<Values> supported = std::nullopt,
                        std::size_t index = 0) {
    return DpiPresetState{std::move(presets), std::move(supported), ROUTE, index};
}

// For Cycle the number n is ignored.
struct Step {
    enum Op { Cycle, Select } op;
    std::size_t n;                     // for Select
    std::optional<std::uint16_t> dpi;  // none: no change
    std::size_t index_after;
};

struct Case {
    std::string name;
    DpiPresetState state;
    std::vector<Step> steps;
};

TEST(DpiPresetTest, CycleAndSelectWithSnapping) {
    // A stale index is reduced by the preset count before it is advanced: 7 of 3 becomes 1, then
    // 2. Adding first would wrap SIZE_MAX to 0 and miss the expected 1. In the 16-bit case, signed
    // 16-bit distances would both be 1 and the tie would wrongly pick 0.
    const std::vector<Case> cases = {
        {"three cycles come back to the first",
         state_of({800, 1600, 3200}),
         {{Step::Cycle, 0, 1600, 1}, {Step::Cycle, 0, 3200, 2}, {Step::Cycle, 0, 800, 0}}},
        {"a single preset", state_of({1200}), {{Step::Cycle, 0, 1200, 0}, {Step::Cycle, 0, 1200, 0}}},
        {"no presets leave the index alone",
         state_of({}, Values{800}, 5),
         {{Step::Cycle, 0, std::nullopt, 5}, {Step::Select, 1, std::nullopt, 5}}},
        {"select clamps to the last preset",
         state_of({800, 1600}),
         {{Step::Select, 2, 1600, 1}, {Step::Select, 0, 800, 0}, {Step::Select, SIZE_MAX, 1600, 1}}},
        {"a tie goes to the first supported value (below)",
         state_of({1000}, Values{800, 1200}),
         {{Step::Cycle, 0, 800, 0}}},
        {"a tie goes to the first supported value (above)",
         state_of({1000}, Values{1200, 800}),
         {{Step::Select, 0, 1200, 0}}},
        {"the nearest value in an unsorted list",
         state_of({1000}, Values{400, 1100, 950}),
         {{Step::Cycle, 0, 950, 0}}},
        {"without supported values the preset stands", state_of({1234}), {{Step::Cycle, 0, 1234, 0}}},
        {"an empty supported list snaps nothing", state_of({1234}, Values{}), {{Step::Cycle, 0, 1234, 0}}},
        {"distances span the whole 16-bit range",
         state_of({65535}, Values{0, 65534}),
         {{Step::Cycle, 0, 65534, 0}}},
        {"a stale index after the presets shrank",
         state_of({800, 1600, 3200}, std::nullopt, 7),
         {{Step::Cycle, 0, 3200, 2}}},
        {"a stale index at the very top",
         state_of({800, 1600, 3200}, std::nullopt, SIZE_MAX),
         {{Step::Cycle, 0, 1600, 1}}},
    };
    // Taken by value because the calls change c.state while the table is const.
    for (auto c : cases) {
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            auto change =
                step.op == Step::Cycle ? cycle_dpi_preset(c.state) : select_dpi_preset(c.state, step.n);
            // Both sides must agree on whether there is a change before either one is
            // dereferenced.
            ASSERT_EQ(change.has_value(), step.dpi.has_value()) << c.name << " step " << i;
            if (change) {
                EXPECT_EQ(change->dpi, *step.dpi) << c.name << " step " << i;
                EXPECT_EQ(change->route, ROUTE) << c.name;
            }
            // Checked without a change as well, since an empty preset list must leave even an
            // index of 5 alone.
            EXPECT_EQ(c.state.index, step.index_after) << c.name << " step " << i;
        }
    }
}

}  // namespace
}  // namespace quilmet::core::hid
