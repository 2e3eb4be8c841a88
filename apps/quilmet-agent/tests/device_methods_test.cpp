// The device settings methods and the light methods through their handlers, against a simulated
// device on the manual clock.

#include "quilmet/agent/device_methods.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "dropped_request.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/platform/sim/litra.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_hid_rig.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::agent::server {
namespace {

namespace sim = platform::sim::hidpp;
using core::CoreError;
using core::hid::DeviceRoute;
using Op = core::HidppOperation;
using namespace std::chrono_literals;

// kDevice is the route that attach() registers. Nothing is ever registered for kEmptySlot, so
// looking it up always fails.
const DeviceRoute kDevice = DeviceRoute::Direct{0x046D, 0xB034};
const DeviceRoute kEmptySlot = DeviceRoute::Bolt{"QQQQ", 3};

// One device with every feature the methods use.
sim::DeviceSpec device_spec() {
    sim::DeviceSpec d;
    // The order matters to the backlight test, which removes Backlight2 by its position, index 3.
    for (auto id : {sim::feature::kAdjustableDpi, sim::feature::kSmartShiftWheelEnhanced,
                    sim::feature::kHiResWheel, sim::feature::kBacklight2, sim::feature::kHostsInfo,
                    sim::feature::kFnInversionForMultiHostDevices}) {
        d.features.push_back({id, 0, 0});
    }
    // An entry with the top bits 0xE000 is a step between its neighbours, so this reads as 400 to
    // 1000 in steps of 250. That gives 400, 650 and 900; 1150 would pass the end, which is listed
    // itself. The second 1000 checks that duplicates are dropped.
    d.dpi_list = {400, 0xE000 | 250, 1000, 1000};
    return d;
}

// Reduces handlers with different response types to one shape, so that a table can hold them all:
// no value for success, the error otherwise.
template <class Response>
asio::awaitable<std::optional<CoreError>> failure(asio::awaitable<Response> handler) {
    auto response = co_await std::move(handler);
    if (response.result) co_return std::nullopt;
    co_return response.result.error();
}

// A handler with its request already filled in. The op is the operation that its time-out error
// has to name.
struct Method {
    const char* name;
    Op op;
    std::function<asio::awaitable<std::optional<CoreError>>(ServerHandles)> call;
};

// The closures hold a copy of the route, so the table does not depend on the caller's argument
// staying alive.
std::vector<Method> settings_methods(const DeviceRoute& route) {
    return {
        {"read_dpi", Op::ReadDpiCapabilities,
         [route](ServerHandles h) { return failure(handle_read_dpi(h, {route})); }},
        {"set_dpi", Op::WriteDpi,
         [route](ServerHandles h) {
             return failure(handle_set_dpi(h, {route, 800}));
         }},
        {"read_smartshift", Op::ReadSmartShift,
         [route](ServerHandles h) { return failure(handle_read_smartshift(h, {route})); }},
        {"set_smartshift", Op::WriteSmartShift,
         [route](ServerHandles h) {
             return failure(handle_set_smartshift(h, {route, ipc::SmartShift{}}));
         }},
        {"read_wheel", Op::ReadWheelMode,
         [route](ServerHandles h) { return failure(handle_read_wheel(h, {route})); }},
        {"read_backlight", Op::ReadBacklight,
         [route](ServerHandles h) { return failure(handle_read_backlight(h, {route})); }},
        {"read_fn_lock", Op::ReadFnLock,
         [route](ServerHandles h) { return failure(handle_read_fn_lock(h, {route})); }},
        {"set_fn_lock", Op::WriteFnLock,
         [route](ServerHandles h) {
             return failure(handle_set_fn_lock(h, {route, true}));
         }},
    };
}

class DeviceMethods : public ::testing::Test {
  protected:
    // The handles get the gate's receiving end while the fixture keeps the sender, which is how
    // suspend() reaches handlers through their own hardware handles.
    DeviceMethods() {
        handles.hardware.device_io = gate.second;
        handles.hardware.clock = &clock;
        handles.context = std::make_shared<agent_core::orchestrator::SharedOrchestratorState>();
    }

    // A direct device on a channel of its own, served by the inventory for kDevice.
    void attach(sim::DeviceSpec spec) {
        // The aliasing shared_ptr has no owner and never deletes the clock. That works because the
        // clock is the first member of the fixture, hence destroyed after the node and the
        // handles.
        node = std::make_shared<sim::SimNode>(
            std::move(spec), std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
        auto opened =
            hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(node), nullptr, &clock);
        ASSERT_TRUE(opened);
        handles.hardware.inventory_channels->upsert_channel_routes("node", {kDevice},
                                                                   std::move(opened).value());
    }
    sim::DeviceModel& model() {
        sim::DeviceModel* found = nullptr;
        // 0xFF is the HID++ device index of a device attached directly and not through a receiver.
        node->with_device(0xFF, [&](sim::DeviceModel& m) { found = &m; });
        return *found;
    }
    // Requests the device got for function `fn` of `feature`.
    std::size_t calls(std::uint16_t feature, std::uint8_t fn) {
        // Frames carry the feature's index, not its id, so the id is translated first. Byte 2 of a
        // frame is that index and the upper half of byte 3 the function: a byte of 0x2A would be
        // function 2. Frames too short to have byte 3 are not counted.
        const auto index = model().feature_index(feature);
        std::size_t n = 0;
        for (const auto& r : node->requests())
            n += r.bytes.size() > 3 && r.bytes[2] == index && (r.bytes[3] >> 4) == fn;
        return n;
    }
    // Runs the io_context (the device answers on its reader thread, in real time) until `done`.
    void drive(const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) {
            // An io_context that ran out of work stays stopped, and run_one_for would return at
            // once. The restart lets later answers from the reader thread be handled. With 5000
            // rounds of up to 2 ms a failing test ends after about ten seconds.
            io.restart();
            io.run_one_for(2ms);
        }
        ASSERT_TRUE(done());
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        auto done = quilmet::testing::spawn(io, std::move(op));
        drive([&] { return done.ready(); });
        return done.get();
    }
    void suspend(bool on) { runtime::set_device_io_suspended(gate.first, on); }

    // Declared first so that it is destroyed last; the node, the channel and the handles all keep
    // pointers to it.
    quilmet::testing::ManualClock clock;
    quilmet::testing::LogCapture logs{"debug"};
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate =
        runtime::make_device_io_gate();
    ServerHandles handles;
    std::shared_ptr<sim::SimNode> node;
    asio::io_context io;
};

// Both conditions give the same error, so the lease tells them apart. A suspended call finishes
// although all permits are taken, which shows that the gate is checked before the lease is
// requested.
TEST_F(DeviceMethods, SuspendedIoAndAMissingDeviceAreDeviceNotFoundAndOnlyTheLatterWaitsForTheLease) {
    const auto& lock = handles.hardware.receiver_access.lock();
    for (const auto& m : settings_methods(kEmptySlot)) {
        auto pairing = lock->try_acquire(lock->available_permits());  // held exclusively, as pairing does
        suspend(true);
        auto suspended = quilmet::testing::spawn(io, m.call(handles));
        quilmet::testing::settle(io);
        ASSERT_TRUE(suspended.ready()) << m.name;
        EXPECT_EQ(suspended.get(), CoreError(CoreError::DeviceNotFound{})) << m.name;

        suspend(false);
        auto missing = quilmet::testing::spawn(io, m.call(handles));
        quilmet::testing::settle(io);
        // The search for a device needs the lease, so this call must still be waiting until
        // pairing lets go of it.
        EXPECT_FALSE(missing.ready()) << m.name;
        pairing.reset();
        drive([&] { return missing.ready(); });
        EXPECT_EQ(missing.get(), CoreError(CoreError::DeviceNotFound{})) << m.name;
    }
}

// Shows that the five seconds cover the whole exchange and do not start again with each request.
// The open uses up 1 s, so the unanswered lookup has only 4 s left.
TEST_F(DeviceMethods, ASilentDeviceTimesOutWithTheMethodsOperationFiveSecondsAfterItWasLocated) {
    attach(device_spec());
    // Added after attach(), because opening the channel there still needs its answers. The fault
    // has no limit on its uses, so it holds for every method in the loop.
    node->add_fault(
        {.key = sim::RequestKey::feature(0xFF, 0, 0), .drop = true});  // no feature lookup answers
    for (const auto& m : settings_methods(kDevice)) {
        // The waits below count requests, so each method has to start from an empty list.
        node->clear_requests();
        // The open is answered a second late; the lookup that follows never is.
        node->add_fault({.key = sim::RequestKey::feature(0xFF, 0, 1), .times = 1, .delay = 1s});
        auto done = quilmet::testing::spawn(io, m.call(handles));
        // The request must be out and the deadlines armed before the clock moves. A deadline set
        // after the advance would count from a later time and upset the sums below.
        drive([&] { return !node->requests().empty() && clock.sleeper_count() >= 2; });
        clock.advance(1s);
        node->deliver_due();
        drive([&] { return node->requests().size() >= 2; });
        // 1 s + 4 s - 1 ns is one nanosecond short of the limit, so the call must still be open.
        // The next nanosecond ends it.
        clock.advance(4s - 1ns);
        quilmet::testing::settle(io);
        EXPECT_FALSE(done.ready()) << m.name;
        clock.advance(1ns);
        drive([&] { return done.ready(); });
        EXPECT_EQ(done.get(), CoreError(CoreError::RequestTimedOut{m.op})) << m.name;
    }
}

TEST_F(DeviceMethods, ReadDpiExpandsSortsAndRefusesWhatTheDeviceCannotReport) {
    struct Case {
        const char* name;
        std::function<void(sim::DeviceSpec&)> setup;
        Result<ipc::DpiReading, CoreError> expected;
    };
    auto extended = [](sim::DeviceSpec& d) {
        // Replaces the whole feature list, so AdjustableDpi is gone and the reading can come only
        // from the extended feature. The error without sensors accordingly names 0x2202 and not
        // 0x2201.
        d.features = {{sim::feature::kExtendedAdjustableDpi, 0, 0}};
        d.extended_dpi.caps = {400, 0xE000 | 250, 1000, 1000};
        d.extended_dpi.dpi_x = 650;
    };
    // A device without sensors counts as lacking the feature, while an empty list has an error of
    // its own. A refusal by the device keeps its code, here Busy, together with the operation and
    // the feature id.
    const std::vector<Case> cases = {
        {"range and a repeated end", [](sim::DeviceSpec&) {}, ipc::DpiReading{1000, {400, 650, 900, 1000}}},
        {"no sensors", [](sim::DeviceSpec& d) { d.settings.adjustable_dpi.sensor_count = 0; },
         err(CoreError(CoreError::FeatureUnsupported{0x2201}))},
        {"empty list", [](sim::DeviceSpec& d) { d.dpi_list.clear(); },
         err(CoreError(CoreError::EmptyDpiList{}))},
        {"list refused",
         [](sim::DeviceSpec& d) {
             d.settings.faults.push_back({0x2201, 2, sim::SettingFault::Busy});
         },
         err(CoreError(
             CoreError::HidppFeature{Op::ReadDpiCapabilities, 0x2201, core::FeatureErrorCode::Busy}))},
        {"extended", extended, ipc::DpiReading{650, {400, 650, 900, 1000}}},
        {"extended without sensors",
         [&](sim::DeviceSpec& d) {
             extended(d);
             d.extended_dpi.sensor_count = 0;
         },
         err(CoreError(CoreError::FeatureUnsupported{0x2202}))},
    };
    for (const auto& c : cases) {
        // A fresh spec for each case, so that a fault or a cleared list does not leak into the
        // next one.
        auto spec = device_spec();
        c.setup(spec);
        attach(std::move(spec));
        auto reading = run(handle_read_dpi(handles, {kDevice}));
        EXPECT_EQ(reading.result, c.expected) << c.name;
    }
}

// The write counts as successful once the device accepts it. The value it really keeps is read
// back, and a difference is only logged, with both numbers, and not returned as an error.
TEST_F(DeviceMethods, SetDpiAnswersSuccessWhenTheDeviceKeepsAnotherValue) {
    attach(device_spec());
    auto set = run(handle_set_dpi(handles, {kDevice, 1200}));  // the device keeps to 400..1000
    EXPECT_TRUE(set.result);
    const auto warned = logs.find(
        "DPI write accepted but device reports a different value — likely out of the device's supported "
        "range",
        "quilmet_device::write::dpi");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("requested"), "1200");
    EXPECT_EQ(*warned[0].field("actual"), "1000");
}

TEST_F(DeviceMethods, SmartShiftIsReadAndWrittenWithOneRetryAfterABusyDevice) {
    attach(device_spec());
    // Equals what the simulated device starts with, as the read below confirms. Writing it back
    // must therefore send nothing, hence zero calls of function 2.
    const ipc::SmartShift current{
        ipc::SmartShiftMode::Ratchet,
        core::SmartShiftFeatureMode::threshold(*core::SmartShiftThreshold::create(16)),
        core::TunableTorque{50}};
    EXPECT_EQ(run(handle_read_smartshift(handles, {kDevice})).result, current);
    EXPECT_TRUE(run(handle_set_smartshift(handles, {kDevice, current})).result);
    EXPECT_EQ(calls(0x2111, 2), 0u);
    EXPECT_EQ(
        logs.count("SmartShift already matches config; skipping write", "quilmet_device::write::smartshift"),
        1u);

    ipc::SmartShift free = current;
    // One differing field is enough to defeat the check that skips equal settings.
    free.mode = ipc::SmartShiftMode::Free;
    // The number of times the device answers Busy. After one the retry succeeds; after two the
    // retry fails as well, and its error is returned because there is no third attempt.
    for (unsigned busy : {1u, 2u}) {
        model().spec().settings.faults.push_back({0x2111, 2, sim::SettingFault::Busy, busy});
        logs.clear();
        auto done = quilmet::testing::spawn(io, handle_set_smartshift(handles, {kDevice, free}));
        drive([&] { return logs.contains("SmartShift write hit a transient error; retrying once"); });
        drive([&] { return clock.sleeper_count() >= 2; });  // the frame's deadline and the pause
        // The pause before the retry is exactly 50 ms: at 49,999,999 ns only the first write may
        // have been sent.
        clock.advance(50ms - 1ns);
        quilmet::testing::settle(io);
        EXPECT_EQ(calls(0x2111, 2), 1u) << "no second write before the pause";
        clock.advance(1ns);
        drive([&] { return done.ready(); });
        const auto result = done.get().result;
        if (busy == 1) {
            EXPECT_TRUE(result);
            // The device stores Free as 1. The value 2 restored below is Ratchet.
            EXPECT_EQ(model().spec().settings.smartshift.mode, 1);
        } else {
            EXPECT_EQ(result, err(CoreError(CoreError::HidppFeature{Op::WriteSmartShift, 0x2111,
                                                                    core::FeatureErrorCode::Busy})));
        }
        // Back to Ratchet, or the next round would find Free already set and skip its write. The
        // requests are cleared because the count of writes has to start at zero again.
        model().spec().settings.smartshift.mode = 2;
        node->clear_requests();
    }
}

TEST_F(DeviceMethods, WheelAndBacklightStatesComeFromTheirReplyBits) {
    auto spec = device_spec();
    // 0x05 has bits 0 and 2 set, which come back as diverted and inverted. Bit 1 is clear and
    // gives the false in the middle.
    spec.settings.wheel_mode = 0x05;
    attach(std::move(spec));
    EXPECT_EQ(run(handle_read_wheel(handles, {kDevice})).result,
              (ipc::WheelMode{ipc::WheelInversion::Inverted, false, ipc::WheelTarget::Diverted}));

    struct Case {
        sim::Bytes info;
        sim::Form form;
        Result<ipc::BacklightState, CoreError> expected;
    };
    const auto unsupported = err(CoreError(CoreError::UnsupportedResponse{Op::ReadBacklight, 0x1982}));
    // Bytes 0 to 2 of the info return in reverse as the last three fields: 8, 4, 5 become 5, 4, 8.
    // The first two fields stay the same because they do not come from this reply. In byte 2 a 5
    // is accepted and a 6 refused, in byte 3 a 6 is accepted and a 7 refused. A short reply holds
    // three bytes, so it has no byte 3 to check and is accepted.
    const std::vector<Case> cases = {
        {{8, 4, 5, 6}, sim::Form::Long, ipc::BacklightState{true, 3, 5, 4, 8}},
        {{8, 4, 6, 0}, sim::Form::Long, unsupported},
        {{8, 4, 2, 7}, sim::Form::Long, unsupported},
        {{8, 4, 2}, sim::Form::Short, ipc::BacklightState{true, 3, 2, 4, 8}},
    };
    for (const auto& c : cases) {
        model().spec().settings.backlight.info = c.info;
        model().spec().settings.backlight.info_form = c.form;
        EXPECT_EQ(run(handle_read_backlight(handles, {kDevice})).result, c.expected) << c.info.size();
    }
    // The position refers to the order of the ids in device_spec().
    model().spec().features.erase(model().spec().features.begin() + 3);  // no Backlight2
    EXPECT_EQ(run(handle_read_backlight(handles, {kDevice})).result,
              err(CoreError(CoreError::FeatureUnsupported{0x1982})));
}

// Both calls ask for the same value, so the reply alone cannot show which one wrote. The number of
// write requests and of log records does.
TEST_F(DeviceMethods, OfTwoFnLockWritesOnlyTheNewestReachesTheDevice) {
    attach(device_spec());
    EXPECT_EQ(run(handle_read_fn_lock(handles, {kDevice})).result, (ipc::FnLockState{false, false}));
    // The device's write slot is busy until both calls have taken their generations.
    auto slot = handles.hardware.fn_lock_writes->device_write_generation(kDevice).slot;
    auto busy = slot->lock->try_lock();
    ASSERT_TRUE(busy);
    auto older = quilmet::testing::spawn(io, handle_set_fn_lock(handles, {kDevice, true}));
    auto newer = quilmet::testing::spawn(io, handle_set_fn_lock(handles, {kDevice, true}));
    // Both must be queued before the lock is released. Otherwise the older call could write before
    // the newer one exists, and there would be two writes.
    drive([&] { return slot->lock->waiter_count() == 2; });
    busy.reset();
    drive([&] { return older.ready() && newer.ready(); });
    // Being overtaken is not an error for the older call.
    EXPECT_TRUE(older.get().result);  // the state read from the device
    EXPECT_EQ(newer.get().result, (ipc::FnLockState{true, false}));
    EXPECT_EQ(calls(0x40A3, 1), 1u);
    EXPECT_EQ(logs.count("fn-lock written", "quilmet_device::write::fn_lock"), 1u);
}

TEST_F(DeviceMethods, ManualLightPowerIsRecordedOnlyForAListedLightAfterTheCommandWorked) {
    using agent_core::orchestrator::DeviceEntry;
    using agent_core::orchestrator::LightPower;
    // Used here without a backend, so only the table of devices decides what the route stands for.
    const DeviceRoute light = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:LITRA01"};
    auto& state = handles.context->state;
    DeviceEntry listed;
    listed.config_key = "raw:light";
    listed.route = light;
    listed.light_capabilities = core::config::LightCapabilities{};
    DeviceEntry mouse;
    mouse.config_key = "direct:mouse";
    mouse.route = kDevice;
    DeviceEntry twin = listed;  // a second light behind the same route is never the one recorded
    twin.config_key = "raw:light-twin";
    // The mouse comes first to show that entries are matched by route and not by position. The
    // listed light stands before its twin, and the first match is the one recorded.
    state.devices = {mouse, listed, twin};

    EXPECT_TRUE(record_manual_light_power(state, light, true));
    EXPECT_TRUE(record_manual_light_power(state, light, false));
    EXPECT_FALSE(record_manual_light_power(state, kDevice, true));  // not a light
    // The second call replaced On with Off under the same key, and the refused mouse left no
    // entry.
    EXPECT_EQ(state.light_power_overrides,
              (std::map<std::string, LightPower>{{"raw:light", LightPower::Off}}));

    // Without a HID backend the command finds no light: it fails and nothing is recorded.
    state.light_power_overrides.clear();
    auto failed = run(handle_set_light_manual_power(handles, {light, true}));
    EXPECT_EQ(failed.result, err(CoreError(CoreError::DeviceNotFound{})));
    // The route is still listed with its capabilities, so the map would have an entry if recording
    // did not depend on the command's success.
    EXPECT_TRUE(state.light_power_overrides.empty());
    EXPECT_FALSE(logs.contains("manual light power applied without camera override"));
    EXPECT_EQ(
        run(handle_set_light(handles, {light, core::hid::LightCommand{core::hid::LightCommand::Power{true}}}))
            .result,
        err(CoreError(CoreError::DeviceNotFound{})));
}

// Unlike DeviceMethods, this fixture has a HID backend with a simulated light behind it, so
// commands reach a device whose state can be read back. No device is listed at first; each test
// adds the entry it needs.
class LightMethods : public ::testing::Test, protected quilmet::testing::SimHidRig {
  protected:
    LightMethods() : SimHidRig("light-methods") {
        auto set = sim::parse_device_set(R"([[light]]
product_id = 0xC900
serial = "LITRA01"
vendor_interface = false
)");
        EXPECT_TRUE(set);
        // Keeps the attached nodes, through which the tests read the light's real state and not
        // what a handler claims.
        nodes = sim::attach_device_set(hardware, *set);
        handles.hardware.device_io = gate.second;
        handles.hardware.clock = &clock;
        handles.hardware.hid_backend = backend;
        handles.context = std::make_shared<agent_core::orchestrator::SharedOrchestratorState>();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        return quilmet::testing::run_awaitable(std::move(op));
    }

    quilmet::testing::LogCapture logs{"debug"};
    ServerHandles handles;
    // The device set spells the serial in upper case; the route that finds the light has it in
    // lower case.
    const DeviceRoute light = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:litra01"};
};

TEST_F(LightMethods, ManualPowerRecordsTheOverrideOfAListedLightAndWarnsOnceForAnother) {
    using agent_core::orchestrator::LightPower;
    auto& state = handles.context->state;
    EXPECT_TRUE(run(handle_set_light_manual_power(handles, {light, true})).result);
    EXPECT_EQ(nodes[0].light->state().on, true);
    // The light did switch on, but no entry is listed under which an override could be kept. The
    // call still succeeds and only warns.
    EXPECT_TRUE(state.light_power_overrides.empty());
    const auto warned = logs.find("manual light power applied without camera override", kServerTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(*warned[0].field("route"), fmt::format("{:?}", light));

    agent_core::orchestrator::DeviceEntry entry;
    entry.config_key = "raw:litra";
    entry.route = light;
    entry.light_capabilities = core::config::LightCapabilities{};
    // The same route is now known as a light, so the next command has a config key to record its
    // override under.
    state.devices = {entry};
    logs.clear();
    EXPECT_TRUE(run(handle_set_light_manual_power(handles, {light, false})).result);
    EXPECT_EQ(nodes[0].light->state().on, false);
    EXPECT_EQ(state.light_power_overrides,
              (std::map<std::string, LightPower>{{"raw:litra", LightPower::Off}}));
    EXPECT_FALSE(logs.contains("manual light power applied without camera override"));

    // The plain command switches the light and records nothing.
    EXPECT_TRUE(
        run(handle_set_light(handles, {light, core::hid::LightCommand{core::hid::LightCommand::Power{true}}}))
            .result);
    EXPECT_EQ(nodes[0].light->state().on, true);
    // The light is on while the override still says Off: only the manual handler changes the
    // record.
    EXPECT_EQ(state.light_power_overrides.at("raw:litra"), LightPower::Off);
}

// The handler switches the light first and takes the context mutex afterwards to record it.
// Cancelling it between the two steps must leave the record untouched.
TEST_F(LightMethods, AManualPowerDroppedWhileWaitingForTheMutexRecordsNothingAndIsNotAnswered) {
    auto& state = handles.context->state;
    agent_core::orchestrator::DeviceEntry entry;
    entry.config_key = "raw:litra";
    entry.route = light;
    entry.light_capabilities = core::config::LightCapabilities{};
    state.devices = {entry};

    asio::io_context io;
    // The false means that the dropped request got no answer.
    EXPECT_EQ(testing_support::drop_while_waiting_for(io, handles.context->mutex,
                                                      handle_set_light_manual_power(handles, {light, true})),
              false);
    EXPECT_EQ(nodes[0].light->state().on, true) << "a command already sent is not undone";
    EXPECT_TRUE(state.light_power_overrides.empty());
    EXPECT_FALSE(logs.contains("manual light power applied without camera override"));
    // A cancelled waiter must neither keep the mutex nor be handed it later, or every later user
    // of the shared state would block.
    EXPECT_TRUE(handles.context->mutex.try_lock());
}

}  // namespace
}  // namespace quilmet::agent::server
