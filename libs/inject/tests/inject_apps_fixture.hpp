#pragma once
// The stand-ins the injector's application-level actions meet: input events and the main thread,
// private calls, running applications, the window server and Accessibility elements.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quilmet/inject/foreground.hpp"
#include "quilmet/inject/held_shortcut.hpp"
#include "quilmet/inject/private_symbols.hpp"
#include "quilmet/inject/spaces.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/platform/sim/private_calls.hpp"
#include "quilmet/platform/sim/scoped_applications.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::inject::test {

inline constexpr std::int32_t SAFARI_PID = 4242;
inline constexpr std::int32_t EDITOR_PID = 77;

class AppsFixture : public ::testing::Test {
protected:
    AppsFixture() {
        reset_process_cells();
        apps.applications->add_app({SAFARI_PID, "com.apple.Safari", "/Applications/Safari.app/Contents/MacOS/Safari",
                                    "Safari"});
        apps.applications->add_app({EDITOR_PID, "com.example.Editor", std::nullopt, "Editor"});
    }
    ~AppsFixture() override { reset_process_cells(); }

    // The process-wide cells the actions fill: each test meets them as a fresh process would, and
    // no framework handle of another test's stand-in is kept.
    static void reset_process_cells() {
        reset_ax_get_window_for_tests();
        FRONTMOST_SAFARI_PID.store(0);
        reset_held_chords_for_tests();
        application_services_cell().reset_for_tests();
        skylight_cell().reset_for_tests();
        reset_skylight_symbols_for_tests();
    }

    // An Accessibility element with a role (none: unreadable) and children, in order.
    platform::sim::SimAxNode ax_node(std::optional<std::string> role, std::vector<platform::sim::SimAxNode> children = {}) {
        auto& ax = *apps.ax;
        const auto n = ax.add_node();
        if (role) ax.set_attribute(n, "AXRole", {*role});
        if (!children.empty()) {
            std::vector<platform::sim::SimAxValue> values;
            for (auto c : children) values.push_back({platform::sim::SimAxValue::Node{c}});
            ax.set_attribute(n, "AXChildren", {std::move(values)});
        }
        return n;
    }

    platform::sim::ScopedSimInput sim;
    platform::sim::ScopedSimPrivateCalls calls;
    platform::sim::ScopedSimApplications apps{sim.events, calls.private_calls};
    testing::LogCapture logs;
};

}  // namespace quilmet::inject::test
