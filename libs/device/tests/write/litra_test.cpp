// Litra light commands: the report encoding, which routes are lights, the checks that come before
// any I/O, and writes to simulated lights (errors, the route lock, the write time-out).

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "../route_fixture.hpp"
#include "quilmet/device/write/litra.hpp"
#include "quilmet/hid/transport.hpp"
#include "quilmet/testing/io_thread.hpp"

namespace quilmet::device::write {
namespace {

using namespace std::chrono_literals;
using core::CoreError;
using core::hid::DeviceRoute;
using core::hid::LightCommand;
using platform::sim::LitraLightState;
using quilmet::testing::run_awaitable;
using WriteOutcome = Result<void, CoreError>;

LightCommand power(bool on) { return {LightCommand::Power{on}}; }
LightCommand percent(std::uint8_t p) { return {LightCommand::BrightnessPercent{p}}; }
LightCommand kelvin(std::uint16_t k) { return {LightCommand::TemperatureKelvin{k}}; }
LightCommand native(std::uint16_t n) { return {LightCommand::BrightnessNative{n}}; }

// The value-initialised report is zero after the sixth byte, so comparing whole arrays also checks
// the padding. A 16-bit value is split high byte first: 4000 is 0x0FA0 and becomes 0x0F, 0xA0.
LitraReport expected(std::uint8_t command, std::uint8_t high, std::uint8_t low) {
    LitraReport r{};
    r[0] = 0x11;
    r[1] = 0xFF;
    r[2] = 0x04;
    r[3] = command;
    r[4] = high;
    r[5] = low;
    return r;
}

TEST(LitraEncoding, EveryCommandAndEveryBound) {
    struct Case {
        LightCommand command;
        std::optional<LitraReport> report;  // none: rejected
        const char* control = "";
    };
    // A percentage maps onto 20 to 250 as 20 + p x 230 / 100, rounded to the nearest: 1 gives 22.3
    // and 22, 2 gives 24.6 and 25, 50 gives 135 (0x87), 99 gives 247.7 and 248. Temperatures run
    // from 2700 to 6500 in steps of 100, so 2750 is rejected although it lies in the range. Values
    // out of range are errors and are not clamped.
    const Case cases[] = {
        {power(true), expected(0x1C, 0x01, 0x00)},
        {power(false), expected(0x1C, 0x00, 0x00)},
        {percent(0), expected(0x4C, 0x00, 0x14)},
        {percent(1), expected(0x4C, 0x00, 22)},
        {percent(2), expected(0x4C, 0x00, 25)},
        {percent(50), expected(0x4C, 0x00, 0x87)},
        {percent(99), expected(0x4C, 0x00, 248)},
        {percent(100), expected(0x4C, 0x00, 0xFA)},
        {percent(101), std::nullopt, "brightness_percent"},
        {percent(255), std::nullopt, "brightness_percent"},
        {kelvin(2700), expected(0x9C, 0x0A, 0x8C)},
        {kelvin(4000), expected(0x9C, 0x0F, 0xA0)},
        {kelvin(6500), expected(0x9C, 0x19, 0x64)},
        {kelvin(2699), std::nullopt, "temperature_kelvin"},
        {kelvin(2750), std::nullopt, "temperature_kelvin"},
        {kelvin(6501), std::nullopt, "temperature_kelvin"},
        {kelvin(6600), std::nullopt, "temperature_kelvin"},
        {kelvin(0), std::nullopt, "temperature_kelvin"},
        {native(19), std::nullopt, "brightness_native"},
        {native(20), expected(0x4C, 0x00, 0x14)},
        {native(250), expected(0x4C, 0x00, 0xFA)},
        {native(251), std::nullopt, "brightness_native"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("variant {}", c.command.value.index()));
        auto encoded = encode_litra_command(c.command);
        if (c.report) {
            ASSERT_TRUE(encoded) << fmt::format("{}", encoded.error());
            EXPECT_EQ(*encoded, *c.report);
            continue;
        }
        ASSERT_FALSE(encoded);
        const auto* invalid = encoded.error().get_if<CoreError::InvalidLightValue>();
        // get_if yields null for another kind of error, so this must stop the test before the
        // pointer is used.
        ASSERT_NE(invalid, nullptr);
        EXPECT_EQ(invalid->control, c.control);
    }
    // The value is the one passed, a percent widened to 16 bits.
    EXPECT_EQ(fmt::format("{}", encode_litra_command(percent(101)).error()),
              "invalid light value for brightness_percent: 101");
    EXPECT_EQ(fmt::format("{}", encode_litra_command(kelvin(6600)).error()),
              "invalid light value for temperature_kelvin: 6600");

    // Tries all 16-bit values to show that nothing outside the steps gets through: (6500 - 2700) /
    // 100 + 1 = 39. The counter is wider than 16 bits because a uint16_t would wrap from 0xFFFF to
    // 0 and the loop would not end.
    std::size_t temperatures = 0;
    for (unsigned k = 0; k <= 0xFFFF; ++k) temperatures += encode_litra_command(kelvin(static_cast<std::uint16_t>(k))).is_ok();
    EXPECT_EQ(temperatures, 39U);
}

TEST(LitraModels, OnlyRawRoutesWithARowsIdsAreLights) {
    struct Case {
        const char* what;
        DeviceRoute route;
        std::optional<LitraModel> model;
    };
    // The rejected raw routes each differ from the first model in a single number, so all four
    // numbers are shown to matter. The identity text plays no part, as the empty one of the second
    // model shows.
    const Case cases[] = {
        {"first model", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:a"}, LitraModel::Litra8c900},
        {"second model, any identity", DeviceRoute::RawHid{0x046D, 0xC901, 0xFF43, 0x0202, ""}, LitraModel::Litra8c901},
        {"the vendor interface", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0602, "serial:a"}, std::nullopt},
        {"another page", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF00, 0x0202, "serial:a"}, std::nullopt},
        {"another vendor", DeviceRoute::RawHid{0x046E, 0xC900, 0xFF43, 0x0202, "serial:a"}, std::nullopt},
        {"another product", DeviceRoute::RawHid{0x046D, 0xC902, 0xFF43, 0x0202, "serial:a"}, std::nullopt},
        {"direct", DeviceRoute::Direct{0x046D, 0xC900}, std::nullopt},
        {"receiver slot", DeviceRoute::Bolt{"ABC", 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(litra_model_for_route(c.route), c.model);
    }
    EXPECT_EQ(LITRA_MODELS[1].registry_model_id, "8c901");
}

// Two lights, the second without its vendor interface.
constexpr std::string_view kLights = R"(
[[light]]
product_id = 0xC900
serial = "LITRA01"
[[light]]
product_id = 0xC901
serial = "LITRA02"
vendor_interface = false
)";

class LitraWriteTest : public device::testing::RouteOpenTest {
protected:
    void SetUp() override { attach(kLights); }
    // Node 0 is the first light's report node, node 2 the second's.
    std::uint64_t first() const { return nodes[0].registry_entry_id; }
    // The index is 2 because the first light also has a vendor node at 1, while the second light
    // has none.
    std::uint64_t second() const { return nodes[2].registry_entry_id; }
    // Blocks until the write has finished. A test that holds writes must use start with another
    // thread, or it would not get to release them.
    WriteOutcome write(DeviceRoute route, LitraModel model, LightCommand command) {
        return run_awaitable(write_litra_command(backend, std::move(route), model, command, clock));
    }
    asio::awaitable<WriteOutcome> start(DeviceRoute route, LitraModel model, LightCommand command) {
        return write_litra_command(backend, std::move(route), model, command, clock);
    }
    std::string error_text(const WriteOutcome& r) const { return r ? "ok" : fmt::format("{}", r.error()); }
    // The number of device listings so far, used to tell whether a write has got past its checks
    // and the route lock.
    std::size_t listings() { return env.hid->calls().count("copy_devices"); }

    // The identity holds the serial in lower case, though the light is set up as LITRA01.
    const DeviceRoute light_a = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:litra01"};
    const DeviceRoute light_b = DeviceRoute::RawHid{0x046D, 0xC901, 0xFF43, 0x0202, "serial:litra02"};
};

// Writes run on an io_context of their own thread while the test holds and releases the node.
using Beside = quilmet::testing::IoThread;

TEST_F(LitraWriteTest, CommandsReachTheLightAsReportsAndTheNodeIsClosedAfterEach) {
    quilmet::testing::LogCapture logs;
    for (const auto& command : {power(true), percent(50), kelvin(4000)}) {
        auto written = write(light_a, LitraModel::Litra8c900, command);
        EXPECT_TRUE(written) << error_text(written);
        // The node is closed by the time the write returns; the next command has to open it again.
        EXPECT_EQ(env.hid->open_device_count(first()), 0U);
    }
    // Each command changes one property and keeps the others: on, 135 for 50 percent, 4000 kelvin,
    // after three reports.
    EXPECT_EQ(nodes[0].light->state(), (LitraLightState{true, 135, 4000, 3, 0}));
    EXPECT_EQ(nodes[2].light->state(), LitraLightState{});
    const auto reports = env.hid->writes(first());
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[1].report_id, 0x11);
    const auto half = expected(0x4C, 0x00, 0x87);
    EXPECT_EQ(reports[1].bytes, (std::vector<std::uint8_t>(half.begin(), half.end())));
    EXPECT_TRUE(env.hid->writes(nodes[1].registry_entry_id).empty());  // never the vendor interface

    auto applied = logs.find("applied raw Litra command", kLitraTarget);
    ASSERT_EQ(applied.size(), 3U);
    EXPECT_EQ(applied[0].level, log::Level::Debug);
    EXPECT_EQ(*applied[0].field("route"), "raw 046d:c900 usage ff43:0202 (serial:litra01)");

    EXPECT_TRUE(write(light_b, LitraModel::Litra8c901, native(20)));
    // Power and temperature stay unset because this light has received nothing but a brightness.
    EXPECT_EQ(nodes[2].light->state(), (LitraLightState{std::nullopt, 20, std::nullopt, 1, 0}));
}

TEST_F(LitraWriteTest, RouteModelAndValueAreCheckedBeforeAnyIo) {
    // No other test here uses this route. The lock registry is shared, so an entry left by an
    // earlier write would defeat the check at the end.
    const DeviceRoute fresh = DeviceRoute::RawHid{0x046D, 0xC901, 0xFF43, 0x0202, "serial:never-written"};
    struct Case {
        const char* what;
        DeviceRoute route;
        LitraModel model;
        LightCommand command;
        const char* error;
    };
    // The third case is wrong twice: product 0xC901 is not the 8c900 model, and 2750 is not a
    // valid temperature. The model error comes back, so the model is checked first. The last case
    // has the right model and gets as far as the value.
    const Case cases[] = {
        {"a direct route", DeviceRoute::Direct{0x046D, 0xC900}, LitraModel::Litra8c900, power(true),
         "light control is unsupported: raw_hid_route"},
        {"the vendor interface", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0602, "serial:litra01"},
         LitraModel::Litra8c900, power(true), "light control is unsupported: raw_hid_route"},
        {"the model before the value", fresh, LitraModel::Litra8c900, kelvin(2750),
         "light control is unsupported: litra_model"},
        {"the value", fresh, LitraModel::Litra8c901, kelvin(2750), "invalid light value for temperature_kelvin: 2750"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_text(write(c.route, c.model, c.command)), c.error);
    }
    // No device was listed and, as the next check shows, no lock was created for the fresh route:
    // rejected commands end before either step.
    EXPECT_EQ(listings(), 0U);
    EXPECT_FALSE(run_awaitable(litra_route_locks().contains(fresh)));
    EXPECT_EQ(nodes[2].light->state(), LitraLightState{});
}

// Each fault is set, provoked and undone again, so that the following step meets only its own. The
// last write shows that none of the failures kept the route locked or the node unusable.
TEST_F(LitraWriteTest, NodeAndTransportFailures) {
    // Matches nothing: the key differs.
    EXPECT_EQ(error_text(write(DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:litra99"},
                               LitraModel::Litra8c900, power(true))),
              "no connected device matched the route");

    // A bad-argument result from the write is reported as a device that is not connected.
    env.hid->set_write_result(first(), platform::kIOReturnBadArgument);
    EXPECT_EQ(error_text(write(light_a, LitraModel::Litra8c900, power(true))),
              "HID transport error: the HID device is not connected");
    env.hid->set_write_result(first(), platform::kIOReturnSuccess);

    env.hid->set_faults(first(), platform::sim::NodeFaults{.open_result = platform::kIOReturnNotPermitted});
    auto refused = write(light_a, LitraModel::Litra8c900, power(true));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<CoreError::Hid>()) << error_text(refused);
    env.hid->set_faults(first(), {});

    runtime::set_device_io_suspended(gate.first, true);
    EXPECT_EQ(error_text(write(light_a, LitraModel::Litra8c900, power(true))),
              fmt::format("HID transport error: {}", hid::kIoSuspendedText));
    runtime::set_device_io_suspended(gate.first, false);

    // The light counts the reports it has taken, so none of the four failed attempts above got
    // through.
    EXPECT_EQ(nodes[0].light->state().applied, 0U);
    EXPECT_TRUE(write(light_a, LitraModel::Litra8c900, power(true)));
}

// Three report nodes of one light model with one serial.
constexpr std::string_view kTriplets = R"(
[[light]]
serial = "TWIN"
vendor_interface = false
[[light]]
serial = "TWIN"
vendor_interface = false
[[light]]
serial = "TWIN"
vendor_interface = false
)";

class LitraTripletsTest : public device::testing::RouteOpenTest {};

TEST_F(LitraTripletsTest, ThreeMatchingLightsWarnOnceAndOpenNone) {
    attach(kTriplets);
    quilmet::testing::LogCapture logs;
    auto written = run_awaitable(write_litra_command(
        backend, DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:twin"}, LitraModel::Litra8c900,
        LightCommand{LightCommand::Power{true}}, clock));
    ASSERT_FALSE(written);
    EXPECT_EQ(fmt::format("{}", written.error()), "multiple raw HID devices matched the route");
    EXPECT_EQ(logs.count("multiple raw HID nodes matched one route", kRouteTarget), 1U);
    for (const auto& n : nodes) EXPECT_TRUE(env.hid->writes(n.registry_entry_id).empty());
}

TEST_F(LitraWriteTest, WritesToOneLightTakeTurnsEachWithItsOwnOpen) {
    std::vector<std::size_t> open_at_open;  // the light's open device objects, the new one counted
    // Records at each open how many handles the light then has. A handle kept or shared between
    // writes would show up as a 2 or a missing entry.
    env.hid->set_open_hook([&](std::uint64_t id) {
        if (id == first()) open_at_open.push_back(env.hid->open_device_count(id));
    });
    env.hid->hold_writes(first());
    Beside io;
    auto one = io.start(start(light_a, LitraModel::Litra8c900, power(true)));
    // The first write is now in flight and holds the route, so the second cannot overtake it.
    env.hid->wait_for_held_writes(first(), 1);
    auto two = io.start(start(light_a, LitraModel::Litra8c900, kelvin(6500)));
    // Lets the second go as far as it can. Without this the two checks below could pass just
    // because it had not run yet.
    io.settle();
    EXPECT_EQ(listings(), 1U);  // the second waits for the route before it lists anything
    EXPECT_EQ(env.hid->writes(first()).size(), 1U);
    env.hid->release_writes(first());
    EXPECT_TRUE(io.finish(one));
    EXPECT_TRUE(io.finish(two));
    EXPECT_EQ(open_at_open, (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(env.hid->open_device_count(first()), 0U);
    EXPECT_EQ(nodes[0].light->state(), (LitraLightState{true, std::nullopt, 6500, 2, 0}));
}

TEST_F(LitraWriteTest, WritesToTwoLightsOverlap) {
    env.hid->hold_writes(first());
    env.hid->hold_writes(second());
    Beside io;
    auto a = io.start(start(light_a, LitraModel::Litra8c900, power(true)));
    auto b = io.start(start(light_b, LitraModel::Litra8c901, power(true)));
    // Both writes are in flight at once.
    env.hid->wait_for_held_writes(first(), 1);
    // This wait would not end if both lights shared one lock, because the first write is still
    // held and would keep the second from starting.
    env.hid->wait_for_held_writes(second(), 1);
    env.hid->release_writes(first());
    env.hid->release_writes(second());
    EXPECT_TRUE(io.finish(a));
    EXPECT_TRUE(io.finish(b));
}

TEST_F(LitraWriteTest, AWriteThatHangsTimesOutAndFreesTheRoute) {
    env.hid->hold_writes(first());
    Beside io;
    auto hung = io.start(start(light_a, LitraModel::Litra8c900, power(true)));
    env.hid->wait_for_held_writes(first(), 1);
    // The time-out sleep has to exist before the clock moves, or the advance might not count
    // towards it.
    clock.wait_for_sleepers(1);
    // One millisecond short of the limit the write must still be pending; settling gives a
    // premature time-out the chance to show.
    clock.advance(kLitraWriteTimeout - 1ms);
    io.settle();
    EXPECT_FALSE(io.ready(hung));
    clock.advance(1ms);
    // The result arrives while the write itself is still held, and the node already counts as
    // closed.
    EXPECT_EQ(error_text(io.finish(hung)), "HID++ request timed out during Light");
    EXPECT_EQ(env.hid->open_device_count(first()), 0U);

    env.hid->release_writes(first());
    // This write needs the same route lock, so its finishing shows that the timed-out write has
    // given it up.
    auto next = io.start(start(light_a, LitraModel::Litra8c900, power(false)));
    EXPECT_TRUE(io.finish(next));
}

}  // namespace
}  // namespace quilmet::device::write
