/*
 * Connects a hardware context to two simulated lights, so that tests can write through the real
 * code path and then read back what each light received. Reports and device listings are recorded
 * by the simulated HID environment, log records by a capture, and deadlines run on a clock that
 * moves only when a test advances it. The constructor must attach the lights before a test uses
 * their nodes, and the device I/O gate starts and stops writes for the whole context.
 */
#pragma once
// Two simulated Litra lights behind a real HID backend, a hardware context that writes them on
// the manual clock, and settings and capabilities to write.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/litra.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/sim_hid_rig.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent_core::hardware::test {

namespace sim = platform::sim::hidpp;
using core::hid::DeviceRoute;

// The order matters: the first entry becomes nodes[0], which is light A, and the second nodes[1],
// light B. Serials are upper case here and lower case in the routes below.
inline constexpr std::string_view kTwoLights = R"(
[[light]]
product_id = 0xC900
serial = "LITRA01"
vendor_interface = false
[[light]]
product_id = 0xC901
serial = "LITRA02"
vendor_interface = false
)";

inline core::config::LightCapabilities light_capabilities(bool power, bool brightness, bool temperature) {
    core::config::LightCapabilities caps;
    caps.power = power;
    // Without the capability the range stays unset, which is how a light says it has no such
    // control.
    if (brightness) caps.brightness = *core::config::validate_light_value_range({0, 100, 1, core::config::LightValueUnit::Percent});
    if (temperature) {
        caps.temperature = *core::config::validate_light_value_range({2700, 6500, 100, core::config::LightValueUnit::Kelvin});
    }
    return caps;
}

inline core::config::LightSettings light_settings(bool on, std::uint8_t percent,
                                                  std::optional<std::uint16_t> kelvin = std::nullopt) {
    core::config::LightSettings s;
    s.enabled = on;
    s.brightness_percent = percent;
    s.temperature_kelvin = kelvin;
    return s;
}

// The native brightness a percentage is sent as.
inline std::uint16_t native_of(std::uint8_t percent) { return static_cast<std::uint16_t>(20 + (230 * percent + 50) / 100); }

class LightFixture : public ::testing::Test, protected quilmet::testing::SimHidRig {
protected:
    LightFixture() : SimHidRig("light") {
        auto set = sim::parse_device_set(kTwoLights);
        EXPECT_TRUE(set);
        nodes = sim::attach_device_set(hardware, *set);
        // The context holds the receiving end of the gate and suspend() drives the other, so a
        // change reaches a context already in use.
        context.device_io = gate.second;
        context.clock = &clock;
        context.hid_backend = backend;
    }

    std::uint64_t first() const { return nodes[0].registry_entry_id; }
    platform::sim::LitraLightState light_a_state() const { return nodes[0].light->state(); }
    std::size_t reports_to_a() const { return env.hid->writes(first()).size(); }
    // Counts since the calls were last cleared, so a test that expects none has to clear them
    // first.
    std::size_t listings() { return env.hid->calls().count("copy_devices"); }
    void suspend(bool on) { runtime::set_device_io_suspended(gate.first, on); }

    // Waits in real time, moving no clock, for threads of the code under test.
    static void wait_until(const std::function<bool()>& done) {
        // Gives up after 20000 sleeps of 1 ms, about 20 s or more. The condition is evaluated
        // again after the loop, so it must stay true once it holds.
        for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(done());
    }
    void wait_for_log(std::string_view message, std::size_t n = 1) {
        // The count is cumulative, so waiting for a second record of the same message needs n = 2.
        wait_until([&] { return logs.count(message) >= n; });
    }

    quilmet::testing::LogCapture logs{"debug"};
    HardwareContext context;

    const DeviceRoute light_a = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:litra01"};
    const DeviceRoute light_b = DeviceRoute::RawHid{0x046D, 0xC901, 0xFF43, 0x0202, "serial:litra02"};
};

}  // namespace quilmet::agent_core::hardware::test
