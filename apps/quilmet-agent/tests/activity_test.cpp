// Host activity: which levels let device I/O run, what each change logs and does to the gate, the
// power subscription and its transitions, and the console session read.

#include <gtest/gtest.h>

#include "quilmet/agent/activity_macos.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"
#include "quilmet/platform/sim/dispatch.hpp"
#include "quilmet/platform/sim/power.hpp"
#include "quilmet/platform/sim/session.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent::activity_macos {
namespace {

using platform::ScopedInstall;
namespace sim = platform::sim;

// Drives the activity module against simulated power, session, dispatch and CoreFoundation areas,
// so power events and console reads happen when a test asks for them. The fixture owns a gate and
// a shared state built on the gate's sender; tests change levels through the subscription,
// delivered transitions, set_console_activity and clear_activity_starting, then compare the gate's
// receiver, the state's levels and the captured log. The gate opens when three conditions meet: on
// the console, fully awake and start-up cleared. Tests that call start() begin with the gate open,
// while the start-up and failure tests take the steps singly to check the states in between.
TEST(HostActivityLevels, CapabilitiesMapToAPowerState) {
    // Bits 0x1 and 0x2 decide these rows: without 0x1 the result is Sleep even if 0x2 is set, 0x1
    // alone is DarkWake, and both together are FullWake. Higher bits change nothing, so 0x19 (0x10
    // + 0x8 + 0x1) is DarkWake and 0x1c, with neither low bit, is Sleep.
    const std::pair<platform::IOPMCapabilityBits, PowerState> cases[] = {
        {0x0, PowerState::Sleep},     {0x2, PowerState::Sleep},           {0x1, PowerState::DarkWake},
        {0x19, PowerState::DarkWake}, {0x3, PowerState::FullWake},        {0x1f, PowerState::FullWake},
        {0x1c, PowerState::Sleep},    {0xffffffff, PowerState::FullWake},
    };
    for (const auto& [capabilities, power] : cases) {
        EXPECT_EQ(power_state_from_capabilities(capabilities), power) << std::hex << capabilities;
    }
    // A default Levels has all three conditions against running, so a new state keeps device I/O
    // paused until events say otherwise. The log lines expected further down embed this same text
    // form.
    EXPECT_EQ(fmt::format("{}", Levels{}), "Levels { on_console: false, power: Sleep, starting: true }");
    EXPECT_EQ(fmt::format("{}", Levels{true, PowerState::DarkWake, false}),
              "Levels { on_console: true, power: DarkWake, starting: false }");
}

// The stand-in areas, a gate of the test's own (paused, as at start-up) and the shared state.
class HostActivityTest : public ::testing::Test {
  public:
    HostActivityTest() { runtime::set_device_io_suspended(gate_tx, true); }
    ~HostActivityTest() override {
        if (subscription) {
            // The connection goes before the queue is drained. In the other order a transition
            // could still arrive after the drain and run its handler while the members are being
            // destroyed.
            power->connection_release(subscription->connection);
            subscription->queue->sync([] {});  // a handler still running finishes
        }
    }

    // Asks the receiving end of the gate, so it reports what a consumer would see and not what the
    // state's levels suggest.
    bool paused() const { return !runtime::device_io_resumed_now(gate_rx); }

    // The start of the AppKit loop: subscribe, read the console, clear the start-up level.
    void start() {
        subscription = subscribe_power_events(state);
        // A fatal failure here leaves start() alone; the calling test goes on with an empty
        // subscription.
        ASSERT_TRUE(subscription);
        set_console_activity(*state, read_session_on_console());
        // Comes last, so the power and console levels are already in place at the first moment the
        // gate may open.
        clear_activity_starting(*state);
    }

    // This module's records since the last call, as "LEVEL message name=value ...".
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.target != kTarget) continue;
            std::string line = fmt::format("{} {}", log::level_name(r.level), r.message);
            for (const auto& f : r.fields) line += fmt::format(" {}={}", f.name, f.value);
            out.push_back(std::move(line));
        }
        // Drains the capture, including records of other targets skipped above. Tests therefore
        // call lines() and ignore the result to drop set-up messages before the step they check.
        logs.clear();
        return out;
    }

    std::shared_ptr<sim::SimCoreFoundation> cf = std::make_shared<sim::SimCoreFoundation>();
    std::shared_ptr<sim::SimSession> session = std::make_shared<sim::SimSession>();
    std::shared_ptr<sim::SimPower> power = std::make_shared<sim::SimPower>();
    std::shared_ptr<sim::SimDispatch> dispatch = std::make_shared<sim::SimDispatch>();
    ScopedInstall<platform::CoreFoundation> cf_installed{cf};
    ScopedInstall<platform::Session> session_installed{session};
    ScopedInstall<platform::Power> power_installed{power};
    ScopedInstall<platform::Dispatch> dispatch_installed{dispatch};
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate =
        runtime::make_device_io_gate();
    // Binds into gate, so gate has to be declared above both references and above the state that
    // is built from the sender.
    runtime::DeviceIoGateSender& gate_tx = gate.first;
    runtime::DeviceIoGateReceiver& gate_rx = gate.second;
    std::shared_ptr<HostActivity> state = std::make_shared<HostActivity>(gate_tx);
    testing::LogCapture logs;
    // Declared last and so destroyed first, while the simulated areas and the shared state still
    // exist.
    std::optional<PowerSubscription> subscription;
};

TEST_F(HostActivityTest, StartUpResumesDeviceIoOnlyOnceStartingIsCleared) {
    // Set before subscribing, because the subscription itself reads the current capabilities for
    // its first power level.
    power->set_system_capabilities(0x1f);
    subscription = subscribe_power_events(state);
    ASSERT_TRUE(subscription);
    EXPECT_EQ(subscription->queue->label(), "org.quilmet.agent.power");
    EXPECT_EQ(power->calls().calls("IOPMConnectionCreate")[0].args, "quilmet-agent interests=0x1f");
    std::vector<std::string> order;
    for (const auto& c : power->calls().calls()) order.push_back(c.name);
    // The handler is registered before the capabilities are read, so a change around the read is
    // not missed, and it has no queue to run on until the last of the four calls.
    EXPECT_EQ(order, (std::vector<std::string>{"IOPMConnectionCreate", "IOPMConnectionSetNotification",
                                               "IOPMConnectionGetSystemCapabilities",
                                               "IOPMConnectionSetDispatchQueue"}));

    // Fully awake and on the console, but still starting: nothing resumes.
    set_console_activity(*state, read_session_on_console());
    ASSERT_EQ(power->deliver_transition(0x1f), 1u);
    set_console_activity(*state, true);
    EXPECT_TRUE(paused());
    // Four steps leave three records. Subscribing raises the power to FullWake and the console
    // read sets on_console; the transition logs itself but changes no level, as 0x1f was already
    // in effect, and the repeated console call adds nothing.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "DEBUG host activity level changed; device I/O stays paused before=Levels { on_console: "
                  "false, power: Sleep, starting: true } after=Levels { on_console: false, power: FullWake, "
                  "starting: true }",
                  "DEBUG host activity level changed; device I/O stays paused before=Levels { on_console: "
                  "false, power: FullWake, starting: true } after=Levels { on_console: true, power: "
                  "FullWake, starting: true }",
                  "DEBUG power transition capabilities=0x1f power=FullWake",
              }));

    clear_activity_starting(*state);
    EXPECT_FALSE(paused());
    // A change that moves the gate is logged at INFO with the deciding levels, whereas the changes
    // above that left it paused were logged at DEBUG.
    EXPECT_EQ(lines(), (std::vector<std::string>{"INFO device I/O resumed power=FullWake on_console=true"}));
    EXPECT_EQ(state->levels(), (Levels{true, PowerState::FullWake, false}));
}

TEST_F(HostActivityTest, ADarkWakePausesAndTheFullWakeResumesBeforeEachIsAcknowledged) {
    start();
    lines();
    std::vector<bool> paused_at_ack;
    // Samples the gate inside the acknowledgement, since power management may carry on once it has
    // been answered. A check after deliver_transition returns could not tell whether the pause
    // came before or after the answer.
    power->on_acknowledge([&](const sim::SimPower::Acknowledgement&) { paused_at_ack.push_back(paused()); });

    ASSERT_EQ(power->deliver_transition(0x19), 1u);
    EXPECT_TRUE(paused());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "DEBUG power transition capabilities=0x19 power=DarkWake",
                           "INFO device I/O paused power=DarkWake on_console=true starting=false",
                       }));
    ASSERT_EQ(power->deliver_transition(0x1f), 1u);
    EXPECT_FALSE(paused());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "DEBUG power transition capabilities=0x1f power=FullWake",
                           "INFO device I/O resumed power=FullWake on_console=true",
                       }));
    EXPECT_EQ(paused_at_ack, (std::vector<bool>{true, false}));
    const auto acks = power->acknowledgements();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].connection, subscription->connection);
    // An acknowledgement has to carry the token of its own transition, so two transitions must not
    // be answered with the same one.
    EXPECT_NE(acks[0].token, acks[1].token);
}

TEST_F(HostActivityTest, AConsoleSwitchWhilePausedForPowerLeavesTheGate) {
    start();
    power->deliver_transition(0x19);
    lines();
    auto seen = gate_rx;  // a receiver that has seen the pause
    (void)seen.borrow_and_update();

    set_console_activity(*state, false);
    set_console_activity(*state, false);  // nothing changes: nothing logged
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "DEBUG host activity level changed; device I/O stays paused before=Levels { on_console: "
                  "true, power: DarkWake, starting: false } after=Levels { on_console: false, power: "
                  "DarkWake, starting: false }",
              }));
    // The levels changed but the gate's value did not, so nothing was sent and a waiting receiver
    // is not woken for a pause it already knows.
    EXPECT_FALSE(seen.has_changed());

    // A transition reads the console afresh.
    session->set_on_console(false);
    power->deliver_transition(0x1f);
    EXPECT_TRUE(paused());
    EXPECT_EQ(state->levels(), (Levels{false, PowerState::FullWake, false}));
    session->set_on_console(true);
    // Power is full and start-up is cleared by now, so the console level is the last missing
    // condition and this call opens the gate.
    set_console_activity(*state, true);
    EXPECT_FALSE(paused());
    lines();
    set_console_activity(*state, true);  // a second "became active" while running
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(paused());
}

TEST_F(HostActivityTest, AFailedSubscriptionLeavesTheMachineFullyAwake) {
    // The cast to 32 bits makes these statuses negative before they widen to 64, so 0xE00002BC is
    // logged as -536870212 and not as 3758097084.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"IOPMConnectionCreate", static_cast<std::int32_t>(0xE00002BC)},
        {"IOPMConnectionSetNotification", static_cast<std::int32_t>(0xE00002C2)},
    };
    for (const auto& [call, status] : cases) {
        SCOPED_TRACE(call);
        // A new state for each case: the previous one ends on the console with start-up cleared,
        // while the expected log begins from the default levels.
        state = std::make_shared<HostActivity>(gate_tx);
        power->calls().fail(call, status);
        power->set_system_capabilities(0x19);  // would pause, were it read
        lines();
        EXPECT_FALSE(subscribe_power_events(state));
        // In the second case the connection was already created when the next call failed, so the
        // failure path has to release it.
        EXPECT_EQ(power->live_connections(), 0u);
        // The test's own pointer is the one reference left; a handler kept after the failure would
        // still hold the state alive.
        EXPECT_EQ(state.use_count(), 1);
        // The failure sets the power to FullWake. If it stayed at Sleep, the console and start-up
        // levels below could not open the gate.
        EXPECT_EQ(lines(),
                  (std::vector<std::string>{
                      fmt::format("ERROR could not subscribe to power management — device I/O will follow "
                                  "the login session only, and a DarkWake will not pause it status={}",
                                  status),
                      "DEBUG host activity level changed; device I/O stays paused before=Levels { "
                      "on_console: false, power: Sleep, starting: true } after=Levels { on_console: false, "
                      "power: FullWake, starting: true }",
                  }));
        set_console_activity(*state, true);
        EXPECT_TRUE(paused());
        clear_activity_starting(*state);
        EXPECT_FALSE(paused());
        // Both cases share one gate, so it is paused again to agree with the default levels of the
        // next state.
        runtime::set_device_io_suspended(gate_tx, true);
    }
    EXPECT_EQ(power->calls().count("IOPMConnectionGetSystemCapabilities"), 0u);
}

TEST_F(HostActivityTest, AFailedAcknowledgementIsOnlyLogged) {
    start();
    lines();
    power->calls().fail("IOPMConnectionAcknowledgeEvent", static_cast<std::int32_t>(0xE00002D6));
    // The pause is logged before the acknowledgement fails and stays in force afterwards. The
    // status 0xE00002D6 shows up in the log as -536870186.
    power->deliver_transition(0x0);
    EXPECT_TRUE(paused());
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "DEBUG power transition capabilities=0x0 power=Sleep",
                  "INFO device I/O paused power=Sleep on_console=true starting=false",
                  "WARN could not acknowledge the power transition — power management continues after its "
                  "timeout status=-536870186",
              }));
}

TEST_F(HostActivityTest, OnlyATrueBooleanUnderTheConsoleKeyMeansOnTheConsole) {
    using sim::CFEntry;
    using sim::CFValue;
    using sim::CFValueDictionary;
    const std::string key(platform::kCGSSessionOnConsoleKey);
    // A missing dictionary, a missing key and a value of another type all read as off the console.
    // The text "true" and the number 1 are not converted, so a value must be a real boolean to
    // count.
    const std::pair<std::optional<CFValue>, bool> cases[] = {
        {std::nullopt, false},
        {CFValue{CFValueDictionary{CFEntry{"kCGSSessionUserNameKey", CFValue{std::string("me")}}}}, false},
        {CFValue{CFValueDictionary{CFEntry{key, CFValue{std::string("true")}}}}, false},
        {CFValue{CFValueDictionary{CFEntry{key, CFValue{std::int64_t{1}}}}}, false},
        {CFValue{CFValueDictionary{CFEntry{key, CFValue{false}}}}, false},
        {CFValue{CFValueDictionary{CFEntry{key, CFValue{true}}}}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        session->set_session_dictionary(cases[i].first);
        EXPECT_EQ(read_session_on_console(), cases[i].second) << i;
        // Checked after each row, because the early ways out on a missing key or a wrong type must
        // release the session dictionary just as the successful read does.
        EXPECT_EQ(cf->live_objects(), 0u) << i;
    }
    EXPECT_EQ(cf->misuses(), 0u);
    // The stand-in's default session is on the console.
    session = std::make_shared<sim::SimSession>();
    // The member now points to a new object, which needs its own installation for the rest of this
    // test.
    ScopedInstall<platform::Session> fresh{session};
    EXPECT_TRUE(read_session_on_console());
}

}  // namespace
}  // namespace quilmet::agent::activity_macos
