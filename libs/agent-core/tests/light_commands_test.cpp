// Litra writes under the light write lock against simulated lights: a settings re-apply as a
// command list, and a client's command with its cancellation, gate checks and 5 s bound.

#include "quilmet/agent-core/hardware/light_commands.hpp"

#include <gtest/gtest.h>

#include "light_fixture.hpp"
#include "quilmet/agent-core/hardware/deadline.hpp"
#include "quilmet/agent-core/hardware/light.hpp"
#include "quilmet/device/write/litra.hpp"
#include "quilmet/testing/io_thread.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::hardware::test {
namespace {

using namespace std::chrono_literals;
using core::CoreError;
using core::hid::LightCommand;
using quilmet::testing::run_awaitable;

// Success and the error's debug text become one string, so a test can state the whole expected
// outcome, error fields included, in a single comparison.
std::string text_of(const Result<void, CoreError>& r) { return r ? "ok" : fmt::format("{:?}", r.error()); }
// For a re-apply, "true" means the command list ran to its end and "false" that it was dropped
// without an error.
std::string text_of(const Result<bool, CoreError>& r) {
    return r ? (*r ? "true" : "false") : fmt::format("{:?}", r.error());
}

// The tests drive the write functions directly, with no worker running. The re-apply stamp is
// compared with the shared counter, which starts at 1.
class LightCommands : public LightFixture {
protected:
    // The default stamp of 1 equals the counter's start value, so a plain call is current. Passing
    // 0 makes the same call an overtaken one.
    Result<bool, CoreError> reapply(const core::config::LightSettings& settings,
                                    const core::config::LightCapabilities& caps, std::uint64_t stamp = 1,
                                    const DeviceRoute* route = nullptr) {
        return run_awaitable(apply_raw_litra_command(context, route ? *route : light_a, settings, caps, counter, stamp));
    }
    // The command bytes (byte 3) of the reports light A got.
    std::vector<std::uint8_t> commands_to_a() const {
        // The list covers everything light A got since the test began. A caller that wants one
        // step's commands must cut off the earlier ones itself.
        std::vector<std::uint8_t> out;
        for (const auto& w : env.hid->writes(first())) out.push_back(w.bytes.at(3));
        return out;
    }
    // An entry for the route as a running worker would have, without the worker.
    LightGeneration register_worker(const DeviceRoute& route) {
        // The counter starts at 3, so one cancellation shows as exactly 4 and cannot be confused
        // with a fresh entry.
        auto generation = std::make_shared<std::atomic<std::uint64_t>>(3);
        auto [tx, rx] = runtime::unbounded_channel<LightWrite>();
        // The receiver is kept for the life of the fixture, because a channel whose receiver is
        // gone would look like a dead worker.
        receivers_.push_back(std::move(rx));
        // Entries are keyed by the route's text. An emplace leaves an existing entry alone, so a
        // route must be cleared from the registry before it is registered again.
        light_workers().entries().write()->emplace(core::hid::fmt_device_route(route), LightWorkerEntry{tx, generation});
        return generation;
    }

    LightGeneration counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::vector<runtime::Receiver<LightWrite>> receivers_;
};

// A command goes out only when the light has the capability and, for temperature, when the
// settings hold a value. The order is fixed: power, brightness, temperature.
TEST_F(LightCommands, TheCommandListFollowsTheCapabilitiesAndTheSettings) {
    struct Case {
        const char* name;
        core::config::LightCapabilities caps;
        core::config::LightSettings settings;
        std::vector<std::uint8_t> commands;
    };
    const std::vector<Case> cases = {
        {"everything", light_capabilities(true, true, true), light_settings(true, 50, 4000), {0x1C, 0x4C, 0x9C}},
        {"no temperature set", light_capabilities(true, true, true), light_settings(true, 50), {0x1C, 0x4C}},
        {"brightness only", light_capabilities(false, true, false), light_settings(true, 50, 4000), {0x4C}},
        {"nothing it can do", light_capabilities(false, false, false), light_settings(true, 50, 4000), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.hid->calls().clear();
        // Clearing the recorded calls does not clear the reports, so the earlier ones are counted
        // here and cut off below. After the first case that is 3, and the second case's own two
        // commands remain.
        const std::size_t before = reports_to_a();
        EXPECT_EQ(text_of(reapply(c.settings, c.caps)), "true");
        auto sent = commands_to_a();
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(sent, c.commands);
        // An empty command list still succeeds, and it does so without listing the HID devices.
        if (c.commands.empty()) {
            EXPECT_EQ(listings(), 0u);
        }
    }
}

// Errors and dropped writes are kept apart: a bad value, route or backend gives an error, while an
// old stamp or suspended I/O gives a plain false.
TEST_F(LightCommands, AReapplyStopsAtTheFirstErrorOrWhenItIsNoLongerCurrent) {
    const auto all = light_capabilities(true, true, true);
    // An invalid temperature fails the third command; the first two stay written.
    EXPECT_EQ(text_of(reapply(light_settings(true, 0, 2750), all)),
              R"(InvalidLightValue { control: "temperature_kelvin", value: 2750 })");
    EXPECT_EQ(commands_to_a(), (std::vector<std::uint8_t>{0x1C, 0x4C}));
    // 0 percent is sent as native 20, the low end of the native scale, so a stored brightness of
    // 20 proves the second command arrived.
    EXPECT_EQ(light_a_state().brightness, 20);

    // The failed re-apply above listed devices. The count starts over here so that the two dropped
    // ones can be shown to list none.
    env.hid->calls().clear();
    EXPECT_EQ(text_of(reapply(light_settings(true, 50), all, /*stamp=*/0)), "false");  // overtaken
    suspend(true);
    EXPECT_EQ(text_of(reapply(light_settings(true, 50), all)), "false");
    suspend(false);
    EXPECT_EQ(listings(), 0u);

    const DeviceRoute mouse = DeviceRoute::Direct{0x046D, 0xB034};
    EXPECT_EQ(text_of(reapply(light_settings(true, 50), all, 1, &mouse)), R"(LightUnsupported { control: "raw_hid_route" })");
    EXPECT_EQ(listings(), 0u);

    // This comes last, since the context has no backend from here on.
    context.hid_backend.reset();
    EXPECT_EQ(text_of(reapply(light_settings(true, 50), all)), "DeviceNotFound");
}

// Each case registers an entry at generation 3 and expects 4 afterwards, so the cancellation has
// to happen before any check that can fail.
TEST_F(LightCommands, ACommandCancelsPendingWritesWhateverItsOutcome) {
    struct Case {
        const char* name;
        DeviceRoute route;
        LightCommand command;
        bool suspended;
        const char* result;
    };
    const DeviceRoute mouse = DeviceRoute::Direct{0x046D, 0xB034};
    const std::vector<Case> cases = {
        {"written", light_a, {LightCommand::Power{true}}, false, "ok"},
        {"invalid value", light_b, {LightCommand::BrightnessNative{10}}, false,
         R"(InvalidLightValue { control: "brightness_native", value: 10 })"},
        {"not a light", mouse, {LightCommand::Power{true}}, false, R"(LightUnsupported { control: "raw_hid_route" })"},
        // The gate comes before the route: suspended, even a mouse is not found.
        {"suspended", mouse, {LightCommand::Power{true}}, true, "DeviceNotFound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto generation = register_worker(c.route);
        env.hid->calls().clear();
        // Light A's reports are counted for each case, because only the first case addresses it
        // and may add one.
        const std::size_t before = reports_to_a();
        suspend(c.suspended);
        EXPECT_EQ(text_of(run_awaitable(apply_light_command(context, c.route, c.command))), c.result);
        suspend(false);
        EXPECT_EQ(generation->load(), 4u);
        // A refused command is turned away before devices are listed, and nothing reaches light A.
        if (std::string_view(c.result) != "ok") {
            EXPECT_EQ(listings(), 0u);
            EXPECT_EQ(reports_to_a(), before);
        } else {
            EXPECT_EQ(reports_to_a(), before + 1);
        }
        // The registry outlives the loop pass, and the mouse route is used by two cases. Left in
        // place, its old entry would take the cancellation and the new counter would stay at 3.
        light_workers().entries().write()->clear();
    }
    // No worker was ever started for light B: nothing to cancel, the command writes.
    EXPECT_TRUE(run_awaitable(apply_light_command(context, light_b, {LightCommand::Power{false}})));
    // Cancelling for an unknown route must not create an entry.
    EXPECT_FALSE(light_workers().generation(light_b));
    EXPECT_EQ(nodes[1].light->state().on, false);
}

// Two locks are in play. The light write lock is waited for without limit, and the deadline covers
// only what follows, here a wait for the route lock.
TEST_F(LightCommands, ACommandWaitsForTheLockAndOnlyThenHasItsFiveSeconds) {
    const auto lock = light_write_lock_for(light_a);
    auto reapplying = lock.try_lock();  // a re-apply holds the light
    ASSERT_TRUE(reapplying);
    quilmet::testing::IoThread io;
    // Another write holds the light's route lock, so the command's write cannot finish.
    auto route_busy = io.start(device::write::lock_litra_route(light_a));
    auto command = io.start(apply_light_command(context, light_a, {LightCommand::Power{true}}));
    // The clock may move only once the command is really queued on the lock, otherwise the advance
    // below would prove nothing.
    wait_until([&] { return lock.waiter_count() == 1; });
    // The route lock is confirmed as taken before the command can get that far.
    ASSERT_TRUE(io.ready(route_busy));
    // No sleeper on the clock means the deadline timer has not been started yet.
    EXPECT_EQ(clock.sleeper_count(), 0u);
    clock.advance(10s);  // waiting for the lock does not count
    io.settle();
    EXPECT_FALSE(io.ready(command));

    reapplying.reset();
    // The timer must be registered before the clock moves, or the advance would come too early to
    // count towards it.
    clock.wait_for_sleepers(1);
    // One millisecond short of the deadline the command is still pending, and the next millisecond
    // ends it. This pins the bound from both sides.
    clock.advance(kDeviceDeadline - 1ms);
    io.settle();
    EXPECT_FALSE(io.ready(command));
    clock.advance(1ms);
    EXPECT_EQ(text_of(io.finish(command)), "RequestTimedOut { operation: Light }");
    EXPECT_EQ(reports_to_a(), 0u);
    EXPECT_TRUE(lock.try_lock());  // released with the abandoned write
    (void)io.finish(route_busy);
}

}  // namespace
}  // namespace quilmet::agent_core::hardware::test
