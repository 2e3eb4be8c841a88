// A keyboard's lighting transaction against simulated keyboards: the lock, the cancel flag, the
// lease, the gate and the route around the writers' chain, and the worker that runs it.

#include "quilmet/agent-core/hardware/keyboard_lighting.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/platform/sim/hidpp/lighting_model.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::agent_core::hardware {
namespace {

namespace sim = quilmet::platform::sim::hidpp;
using namespace std::chrono_literals;
using core::CoreError;
using core::hid::DeviceRoute;
using device::write::LightingColour;
using device::write::LightingOutcome;

const DeviceRoute kKeyboard = DeviceRoute::Direct{0x046D, 0xB034};
// Three different values, so swapped colour components would show up in the painted result.
constexpr LightingColour kColour{0x12, 0x34, 0x56};
constexpr std::string_view kLightingTarget = "quilmet_device::write::lighting";
constexpr std::string_view kNo8070 = "no 0x8070 effect engine — trying 0x8071 RGB effects";
constexpr std::string_view kNo8071 = "no supported 0x8071 static effect — trying per-key paths";

// Compared as text, so a failed expectation prints the error itself.
std::string text_of(const LightingOutcome& r) { return r ? "ok" : fmt::format("{:?}", r.error()); }

class KeyboardLighting : public ::testing::Test {
protected:
    // The deadlines of the transaction must run on the manual clock, or the tests could not reach
    // them by advancing it.
    KeyboardLighting() {
        context.device_io = gate.second;
        context.clock = &clock;
    }
    // Lets go of the channel first and then gives io a turn for whatever became ready, while the
    // node and the transport still exist.
    ~KeyboardLighting() override {
        channel.reset();
        turn();
    }

    // A keyboard with these features on a channel of its own, served by the inventory.
    void open_keyboard(std::vector<std::uint16_t> ids, const runtime::Clock* channel_clock = nullptr) {
        sim::DeviceSpec spec;
        for (auto id : ids) spec.features.push_back({id, 0, 0});
        // The node and the channel get the same clock, whichever it is, so that delays and
        // time-outs are measured alike.
        const runtime::Clock* c = channel_clock ? channel_clock : &clock;
        node = std::make_shared<sim::SimNode>(std::move(spec), std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), c));
        // The vendor and product numbers are those of kKeyboard.
        transport = quilmet::testing::SimNodeTransport::attach(node, {}, 0x046D, 0xB034);
        auto opened = hidpp::open_hidpp_raw_channel(transport, nullptr, c);
        ASSERT_TRUE(opened);
        channel = std::move(opened).value();
        // Always listed under one name, so opening another keyboard takes the place of the earlier
        // entry.
        context.inventory_channels->upsert_channel_routes("node", {kKeyboard}, channel);
        // Counted once the fixture and the inventory have their references. expect_released()
        // compares with this number to find one kept by a transaction.
        channel_holders = channel.use_count();
    }
    // The lock and the cancel flag are shared with the fixture, so a test can act on a transaction
    // that is already running. The receiving end of the oneshot is dropped, as the tests read the
    // outcome from the awaitable.
    device::write::LightingTransactionRequest request() const {
        return device::write::LightingTransactionRequest{kKeyboard, 0, kColour, kKeyboard, lock, cancel,
                                                         runtime::oneshot<LightingOutcome>().first};
    }
    void settle() { quilmet::testing::settle_channel(*transport, io); }
    // Runs everything that is ready, also after the io_context ran out of work.
    void turn() {
        io.restart();
        io.poll();
    }
    // Runs the transaction, moving the clock in 8 ms steps whenever it can only wait.
    LightingOutcome run(const device::write::LightingTransactionRequest& req) {
        auto done = quilmet::testing::spawn(io, write_lighting_colour(hardware_target_for_device(context, kKeyboard).handles, req));
        settle();
        // At most 2000 steps of 8 ms, or 16 s on the manual clock, which is longer than the
        // deadlines for the lock and the lease together.
        for (int i = 0; !done.ready() && i < 2000; ++i) {
            clock.advance(device::write::kLightingWritePause);
            // Has to follow the advance, so that the answers due by the new time are sent before
            // the loop settles.
            node->deliver_due();
            settle();
        }
        return done.get();
    }
    // Leaves out records of other targets, so positions in the list are positions in the writers'
    // chain.
    std::vector<std::string> lighting_events() const {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.target == kLightingTarget) out.push_back(r.message);
        }
        return out;
    }
    sim::LightingState lighting() {
        sim::LightingState state;
        // Copies the state out, so later traffic does not change what a test is comparing.
        EXPECT_TRUE(node->with_device(0xFF, [&](sim::DeviceModel& m) { state = m.spec().lighting; }));
        return state;
    }
    // Everything the transaction took is free again.
    void expect_released() {
        // A successful try takes the lock only until the end of the statement, so the checks do
        // not get in each other's way.
        EXPECT_TRUE(lock->try_lock());
        EXPECT_TRUE(device::try_acquire_receiver_access_shared(context.receiver_access));
        const auto& access = context.receiver_access.lock();
        EXPECT_TRUE(access->try_acquire(access->available_permits()));
        EXPECT_EQ(channel.use_count(), channel_holders);
    }

public:
    // Public because the case table's lambdas reach these members through a KeyboardLighting
    // reference, which protected access from a derived test class does not allow.
    quilmet::testing::ManualClock clock;
    quilmet::testing::LogCapture logs{"debug"};
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    HardwareContext context;
    asio::io_context io;
    std::shared_ptr<sim::SimNode> node;
    std::shared_ptr<quilmet::testing::SimNodeTransport> transport;
    std::shared_ptr<hidpp::HidppChannel> channel;
    long channel_holders = 0;
    std::shared_ptr<runtime::FifoLock> lock = std::make_shared<runtime::FifoLock>();
    device::write::LightingCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(KeyboardLighting, TheChainStopsAtTheFirstFeatureThatServesTheColour) {
    open_keyboard({sim::feature::kColorLedEffects, sim::feature::kPerKeyLighting});
    EXPECT_EQ(text_of(run(request())), "ok");
    EXPECT_EQ(lighting().zones.zones.at(0).colour, (sim::Rgb{0x12, 0x34, 0x56}));
    // The keyboard could also be painted key by key, so zero reports show that the chain ended at
    // the zone effects.
    EXPECT_EQ(lighting().raw.colour_reports, 0u);
    const auto events = lighting_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), kNo8070), 0);
    expect_released();
}

TEST_F(KeyboardLighting, AKeyboardWithOnlyRawPerKeyLightingFallsThroughToIt) {
    open_keyboard({sim::feature::kPerKeyLighting});
    EXPECT_EQ(text_of(run(request())), "ok");
    EXPECT_EQ(lighting().raw.commits, 1u);
    const auto events = lighting_events();
    // Two fall-through notes and the success record; with fewer, the checks of the first two and
    // the last would overlap.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], kNo8070);
    EXPECT_EQ(events[1], kNo8071);
    EXPECT_EQ(events.back(), "set keyboard colour via 0x8080");
    expect_released();
}

TEST_F(KeyboardLighting, AZoneWriteThatTimesOutDoesNotFallThrough) {
    open_keyboard({sim::feature::kColorLedEffects, sim::feature::kPerKeyLighting});
    // The zone feature exists but its request gets no answer. Only an unsupported feature may pass
    // the chain on, so this failure has to end it although per-key lighting is available.
    node->add_fault({.key = sim::RequestKey::feature(0xFF, 1, 0), .drop = true});
    const auto out = run(request());
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().is<CoreError::FeatureUnsupported>()) << text_of(out);
    // No fall-through note was logged, so the later writers were not even tried.
    EXPECT_TRUE(lighting_events().empty()) << fmt::format("{}", fmt::join(lighting_events(), " | "));
    EXPECT_EQ(lighting().raw.colour_reports, 0u);
    expect_released();
}

TEST_F(KeyboardLighting, WhatComesBeforeTheChainEndsItWithoutTraffic) {
    struct Case {
        const char* name;
        std::function<void(KeyboardLighting&)> arrange;  // before the transaction starts
        const char* error;
    };
    // A closed gate and an unserved route give the same error, while a cancelled transaction
    // reports the one a missed deadline gives.
    const std::vector<Case> cases = {
        {"suspended", [](KeyboardLighting& t) { runtime::set_device_io_suspended(t.gate.first, true); }, "DeviceNotFound"},
        {"no channel serves the route",
         [](KeyboardLighting& t) { t.context.inventory_channels->remove_channel_routes("node"); }, "DeviceNotFound"},
        {"cancelled", [](KeyboardLighting& t) { t.cancel->store(true); }, "RequestTimedOut { operation: Lighting }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new keyboard per case starts with no requests and also restores the route that the
        // second case removes.
        open_keyboard({sim::feature::kColorLedEffects});
        // Undoes what the previous case arranged, before this one makes its own change.
        cancel->store(false);
        runtime::set_device_io_suspended(gate.first, false);
        c.arrange(*this);
        EXPECT_EQ(text_of(run(request())), c.error);
        EXPECT_TRUE(node->requests().empty());
        EXPECT_TRUE(lock->try_lock());
    }
}

TEST_F(KeyboardLighting, ACancelSetWhileWaitingForTheLockSendsNothing) {
    open_keyboard({sim::feature::kColorLedEffects});
    auto held = lock->try_lock();  // another transaction of the keyboard
    const auto req = request();
    auto done = quilmet::testing::spawn(io, write_lighting_colour(hardware_target_for_device(context, kKeyboard).handles, req));
    // Runs the transaction up to the taken lock, so the cancel that follows reaches it in the
    // middle of its wait.
    turn();
    EXPECT_FALSE(done.ready());
    // The flag was clear when the transaction started, so it has to be looked at again once the
    // lock is granted.
    cancel->store(true);
    held.reset();
    turn();
    ASSERT_TRUE(done.ready());
    EXPECT_EQ(text_of(done.get()), "RequestTimedOut { operation: Lighting }");
    EXPECT_TRUE(node->requests().empty());
    expect_released();
}

TEST_F(KeyboardLighting, TheLockAndTheLeaseHaveFiveSecondsEach) {
    open_keyboard({sim::feature::kColorLedEffects});
    {
        SCOPED_TRACE("lock");
        auto held = lock->try_lock();
        const auto req = request();
        auto done = quilmet::testing::spawn(io, write_lighting_colour(hardware_target_for_device(context, kKeyboard).handles, req));
        turn();
        // One millisecond short of the deadline the transaction must still be waiting; the next
        // one ends it.
        clock.advance(device::write::kLightingDeadline - 1ms);
        turn();
        EXPECT_FALSE(done.ready());
        clock.advance(1ms);
        turn();
        ASSERT_TRUE(done.ready());
        EXPECT_EQ(text_of(done.get()), "RequestTimedOut { operation: Lighting }");
    }
    {
        SCOPED_TRACE("lease");
        const auto& access = context.receiver_access.lock();
        // The keyboard's lock is free in this part, so the transaction passes it at once and the
        // whole deadline runs against the lease.
        auto pairing = access->try_acquire(access->available_permits());  // the exclusive holder
        const auto req = request();
        auto done = quilmet::testing::spawn(io, write_lighting_colour(hardware_target_for_device(context, kKeyboard).handles, req));
        turn();
        // A failed try shows that the transaction already holds the lock while it waits for the
        // lease.
        EXPECT_FALSE(lock->try_lock());  // taken before the lease
        clock.advance(device::write::kLightingDeadline);
        turn();
        ASSERT_TRUE(done.ready());
        EXPECT_EQ(text_of(done.get()), "RequestTimedOut { operation: Lighting }");
    }
    EXPECT_TRUE(node->requests().empty());
    // Comes after both blocks, when the test's own lock and permits have been given back.
    expect_released();
}

TEST_F(KeyboardLighting, TheWorkerPaintsTheKeyboardWithTheScaledColour) {
    // The worker's waits need a clock that moves by itself, and nothing in this test advances the
    // manual one.
    open_keyboard({sim::feature::kColorLedEffects}, &runtime::real_clock());
    context.clock = &runtime::real_clock();
    core::config::Lighting lighting_setting;
    lighting_setting.color = core::hid::RgbColor{200, 100, 50};
    // Half brightness halves each component: 200, 100 and 50 become 100, 50 and 25.
    lighting_setting.brightness = 50;
    auto started = start_rgb_lighting_worker(hardware_target_for_device(context, kKeyboard), lighting_setting);
    ASSERT_TRUE(started);
    // Waits for the worker's result, so the colour is not read before the painting is done.
    auto outcome = quilmet::testing::run_awaitable(device::write::wait_lighting_result(std::move(*started)));
    EXPECT_EQ(text_of(outcome), "ok");
    EXPECT_EQ(lighting().zones.zones.at(0).colour, (sim::Rgb{100, 50, 25}));
}

}  // namespace
}  // namespace quilmet::agent_core::hardware
