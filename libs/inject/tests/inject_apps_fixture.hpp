#pragma once
// The stand-ins the injector's application-level actions meet: input events and the main thread,
// private calls, running applications, the window server and Accessibility elements.

#include <gtest/gtest.h>

#include "quilmet/inject/foreground.hpp"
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
        reset_ax_get_window_for_tests();
        FRONTMOST_SAFARI_PID.store(0);
        apps.applications->add_app({SAFARI_PID, "com.apple.Safari", "/Applications/Safari.app/Contents/MacOS/Safari",
                                    "Safari"});
        apps.applications->add_app({EDITOR_PID, "com.example.Editor", std::nullopt, "Editor"});
    }
    ~AppsFixture() override { reset_ax_get_window_for_tests(); }

    platform::sim::ScopedSimInput sim;
    platform::sim::ScopedSimPrivateCalls calls;
    platform::sim::ScopedSimApplications apps{sim.events, calls.private_calls};
    testing::LogCapture logs;
};

}  // namespace quilmet::inject::test
