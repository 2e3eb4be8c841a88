// The orchestrator's state driven by inventory snapshots and configuration reloads, with a
// recorder in place of the device writes: which writes are started, for whom, with what.

#include <gtest/gtest.h>

#include <stdexcept>

#include "quilmet/agent-core/hardware/background.hpp"
#include "quilmet/agent-core/orchestrator/state.hpp"
#include "quilmet/agent-core/orchestrator/wheel_mode.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent_core::orchestrator {
namespace {

using core::config::Capabilities;
using core::config::DeviceKind;
using core::hid::DeviceRoute;
using device::write::WheelModeChange;
using device::write::WheelResolution;

// Each override stores its arguments and returns at once, so a test can look at the vectors right
// after the call. A vector keeps the order of its own calls; the order between different vectors
// is lost.
class RecordingWrites final : public DeviceWriteStarters {
public:
    struct Light {
        DeviceRoute route;
        core::config::LightSettings settings;
        friend bool operator==(const Light&, const Light&) = default;
    };

    void start_volatile_reapply(const hardware::HardwareContext&, const DeviceRoute& route,
                                VolatileSettings settings) override {
        volatile_reapplies.emplace_back(route, std::move(settings));
    }
    void start_wheel_mode_write(const hardware::HardwareContext&, const DeviceRoute& route,
                                WheelModeChange change) override {
        wheel_writes.emplace_back(route, change);
    }
    void write_fn_lock(const hardware::HardwareContext&, const DeviceRoute& route, bool on) override {
        fn_lock_writes.emplace_back(route, on);
    }
    Result<void, core::CoreError> start_keyboard_lighting(const hardware::HardwareContext&, const DeviceRoute& route,
                                                          const core::config::Lighting& lighting) override {
        // The call is recorded before the error is returned, so lighting_starts counts attempts,
        // including failed ones.
        lighting_starts.emplace_back(route, lighting);
        if (lighting_error) return err(*lighting_error);
        return ok;
    }
    void submit_light_write(const hardware::HardwareContext&, const DeviceRoute& route,
                            core::config::LightSettings settings, core::config::LightCapabilities) override {
        light_writes.push_back(Light{route, settings});
    }

    std::size_t total() const {
        return volatile_reapplies.size() + wheel_writes.size() + fn_lock_writes.size() + lighting_starts.size() +
               light_writes.size();
    }
    // The whole object is replaced, so lighting_error is reset along with the vectors; a test that
    // needs the error afterwards has to set it again.
    void clear() { *this = RecordingWrites{}; }

    std::vector<std::pair<DeviceRoute, VolatileSettings>> volatile_reapplies;
    std::vector<std::pair<DeviceRoute, WheelModeChange>> wheel_writes;
    std::vector<std::pair<DeviceRoute, bool>> fn_lock_writes;
    std::vector<std::pair<DeviceRoute, core::config::Lighting>> lighting_starts;
    std::vector<Light> light_writes;
    // While set, start_keyboard_lighting() returns this error on each call; when empty, the call
    // succeeds.
    std::optional<core::CoreError> lighting_error;
};

core::config::LightSettings light_settings(bool enabled, bool auto_camera) {
    core::config::LightSettings s;
    s.enabled = enabled;
    s.auto_camera = auto_camera;
    return s;
}

// It differs from a default Lighting in `enabled`, which lets a test tell a link's override from
// the entry's own lighting.
core::config::Lighting lighting_off() {
    core::config::Lighting l;
    l.enabled = false;
    return l;
}

// The routes have to agree with what sample() describes: the receiver's uid and the slot for the
// Bolt devices, the node's fields for the light. kDirectMouse belongs to the same mouse when it is
// seen without a Bolt receiver.
const DeviceRoute kMouse = DeviceRoute::Bolt{"QMBOLT01", 2};
const DeviceRoute kKeyboard = DeviceRoute::Bolt{"QMBOLT01", 1};
const DeviceRoute kDirectMouse = DeviceRoute::Direct{0x046D, 0xB034};
const DeviceRoute kLight = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:LITRA01"};

core::hid::PairedDevice paired(std::uint8_t slot, std::string serial, DeviceKind kind, Capabilities caps) {
    core::config::DeviceModelInfo info;
    // The serial number decides the configuration key, in lower case: "M1" is looked up as
    // "serial:m1". The model ids are the same for each device made here, so they can't tell two of
    // them apart.
    info.serial_number = std::move(serial);
    info.unit_id = {0x5A, 0, 0, slot};
    info.model_ids = {0xB034, 0, 0};
    info.extended_model_id = 0x4;
    core::hid::PairedDevice d;
    d.slot = slot;
    d.kind = kind;
    d.online = true;
    d.model_info = info;
    d.capabilities = caps;
    return d;
}

// mouse() and keyboard() go by position, not by kind: they hold only while sample()'s first two
// devices stay in place. Adding a device at the end is fine, but after the last one is popped from
// a plain sample, keyboard() must not be called.
struct Snapshot {
    std::vector<core::hid::ReceiverInfo> receivers;
    std::vector<core::hid::StandaloneDevice> standalone;
    core::hid::PairedDevice& mouse() { return receivers[0].devices[0]; }
    core::hid::PairedDevice& keyboard() { return receivers[0].devices[1]; }
};

// A Bolt receiver with a mouse (slot 2) and a keyboard (slot 1), both with wheel inversion, and a
// light.
Snapshot sample() {
    core::hid::ReceiverInfo bolt;
    bolt.receiver_uid = "QMBOLT01";
    bolt.usb_ids = {0x046D, 0xC548};
    Capabilities wheel;
    wheel.scroll_inversion = true;
    // The mouse comes first although its slot is the higher one. The tests expect the keyboard's
    // write first, so the order of writes can't simply be the order in the receiver's list.
    bolt.devices = {paired(2, "M1", DeviceKind::Mouse, wheel), paired(1, "K1", DeviceKind::Keyboard, wheel)};
    core::hid::StandaloneDevice light;
    light.node = {0x046D, 0xC900, 0xFF43, 0x0202, "serial:LITRA01"};
    light.serial_number = "LITRA01";
    light.kind = DeviceKind::Light;
    light.online = true;
    // Light writes depend on these capabilities: a device without them gets none, even if its
    // entry has light settings.
    light.light_capabilities = core::config::LightCapabilities{};
    light.light_capabilities->power = true;
    light.registry_model_id = "8c900";
    return Snapshot{{bolt}, {light}};
}

// Order and repeats are kept, so comparing the result also checks how often each route was
// started.
std::vector<DeviceRoute> routes_of(const std::vector<std::pair<DeviceRoute, VolatileSettings>>& started) {
    std::vector<DeviceRoute> out;
    for (const auto& [route, settings] : started) out.push_back(route);
    return out;
}

class OrchestratorStateTest : public ::testing::Test {
protected:
    void apply(Snapshot snap) { apply_device_inventory(state, snap.receivers, snap.standalone, true); }
    std::uint64_t generation() const { return state.capture_generation->load(); }

    // It must stay declared above `state`, which is constructed from it; members are initialised
    // in the order of their declaration.
    std::shared_ptr<RecordingWrites> writes = std::make_shared<RecordingWrites>();
    OrchestratorState state{core::config::Config{}, writes};
};

TEST_F(OrchestratorStateTest, TheFirstSnapshotReappliesEveryOnlineDeviceAndRaisesTheGeneration) {
    quilmet::testing::LogCapture logs;
    auto status = state.status->subscribe();
    apply(sample());

    EXPECT_EQ(routes_of(writes->volatile_reapplies), (std::vector<DeviceRoute>{kKeyboard, kMouse}));
    // Nothing is configured, yet a mouse that can invert its wheel is sent an explicit "not
    // inverted". The other two settings stay empty.
    EXPECT_EQ(writes->volatile_reapplies[1].second,
              (VolatileSettings{WheelModeChange::Inversion{false}, std::nullopt, std::nullopt}));
    // Three devices appear at once but the generation goes up by one, since it counts per snapshot
    // and not per device.
    EXPECT_EQ(generation(), 1U);
    auto rearm = logs.find("device(s) require capture re-arm", kOrchestratorTarget);
    ASSERT_EQ(rearm.size(), 1U);
    EXPECT_EQ(*rearm[0].field("generation"), "1");
    // This snapshot is itself the first of five re-applies, so 4 remain. The light has a countdown
    // too, although it starts no volatile re-apply.
    EXPECT_EQ(state.reapply_countdown,
              (std::unordered_map<std::string, std::uint8_t>{{"serial:m1", 4}, {"serial:k1", 4}, {"serial:litra01", 4}}));

    EXPECT_TRUE(std::holds_alternative<InventoryState::Ready>(state.inventory.value));
    EXPECT_EQ(status.borrow()->snapshot.status.inventory_state, ipc::InventoryState::Probed);
    EXPECT_TRUE(status.borrow()->snapshot.status.inventory_flag);
    EXPECT_EQ(state.devices.size(), 3U);
    EXPECT_EQ(state.hook_maps->read()->device_key, state.devices[state.current_device].config_key);
    EXPECT_EQ(state.capture_plan.borrow()->size(), 2U);  // the raw HID light has nothing to capture
    // The DPI table lists all three devices, unlike the capture plan, which leaves out the light.
    EXPECT_EQ(state.dpi_cycle->read()->devices.size(), 3U);
}

TEST_F(OrchestratorStateTest, TheSameSnapshotAgainChangesNothingButTheCountdown) {
    apply(sample());
    state.hook_maps->write()->bindings.clear();  // a rebuild would lay the defaults down again
    // Subscribing after the first snapshot makes has_changed() speak of the second one only.
    auto status = state.status->subscribe();
    writes->clear();

    apply(sample());
    EXPECT_EQ(generation(), 1U);
    EXPECT_TRUE(state.hook_maps->read()->bindings.empty());
    EXPECT_FALSE(status.has_changed());
    // These writes come from the countdown, which goes from 4 to 3 here, and not from any
    // difference between the two snapshots.
    EXPECT_EQ(routes_of(writes->volatile_reapplies), (std::vector<DeviceRoute>{kKeyboard, kMouse}));
    EXPECT_EQ(state.reapply_countdown.at("serial:m1"), 3U);
}

TEST_F(OrchestratorStateTest, ANewDeviceIsReappliedOnFiveSnapshotsAndOnlyOnceAfterComingBack) {
    std::vector<std::size_t> per_snapshot;
    // The first pass starts the countdown at 4 and re-applies; the next four bring it to 3, 2, 1
    // and 0 and re-apply as well. The sixth finds no countdown left and starts nothing.
    for (int i = 0; i < 6; ++i) {
        writes->clear();
        apply(sample());
        per_snapshot.push_back(writes->volatile_reapplies.size());
    }
    EXPECT_EQ(per_snapshot, (std::vector<std::size_t>{2, 2, 2, 2, 2, 0}));
    // A finished countdown is removed rather than kept at 0.
    EXPECT_TRUE(state.reapply_countdown.empty());

    auto asleep = sample();
    // The mouse stays in the snapshot and is merely offline, so it remains a known device. That is
    // why its return gives one re-apply and no new countdown.
    asleep.mouse().online = false;
    apply(asleep);
    // Dereferencing copies the maps out of the cell, so the later comparison is with the old value
    // and not with the cell itself.
    const auto hook_maps_before = *state.hook_maps->read();
    writes->clear();
    apply(sample());  // back online: reconnected, but not new
    EXPECT_EQ(routes_of(writes->volatile_reapplies), std::vector<DeviceRoute>{kMouse});
    // Falling asleep and coming back raise the generation once between them, from 1 to 2.
    EXPECT_EQ(generation(), 2U);
    EXPECT_TRUE(state.reapply_countdown.empty());
    EXPECT_EQ(*state.hook_maps->read(), hook_maps_before);  // only the online flag moved
}

TEST_F(OrchestratorStateTest, AReplayTreatsEveryOnlineDeviceAsNew) {
    // Six snapshots use up the countdown, so whatever is re-applied afterwards is due to the
    // replay.
    for (int i = 0; i < 6; ++i) apply(sample());
    writes->clear();
    state.replay_pending = true;
    apply(sample());
    // One snapshot uses up the request; a further replay needs the flag to be set again.
    EXPECT_FALSE(state.replay_pending);
    EXPECT_EQ(routes_of(writes->volatile_reapplies), (std::vector<DeviceRoute>{kKeyboard, kMouse}));
    EXPECT_EQ(generation(), 2U);
    EXPECT_EQ(state.reapply_countdown.size(), 3U);
}

TEST_F(OrchestratorStateTest, ReappliesWhatEachEntryConfiguresAndNothingForADisabledOne) {
    auto& mouse = state.config.devices["serial:m1"];
    mouse.dpi = 800;
    mouse.smartshift = core::hid::SmartShift{};
    mouse.fn_lock = true;
    // The mouse has a DPI, a SmartShift and an Fn lock configured, so a write that ignored
    // `enabled` would show in the recorder.
    mouse.enabled = false;
    auto& keyboard = state.config.devices["serial:k1"];
    // A value of false is still a configured value and has to be written; only an empty fn_lock
    // means that there is nothing to write.
    keyboard.fn_lock = false;
    keyboard.lighting = core::config::Lighting{};
    auto& light = state.config.devices["serial:litra01"];
    light.light = light_settings(false, false);
    // A failed lighting start should end in one log line and must not hold back the other writes:
    // the Fn lock and the light are still expected below.
    writes->lighting_error = core::CoreError::Hid{"no channel"};

    quilmet::testing::LogCapture logs;
    apply(sample());
    EXPECT_EQ(routes_of(writes->volatile_reapplies), std::vector<DeviceRoute>{kKeyboard});  // the mouse is disabled
    EXPECT_EQ(writes->fn_lock_writes, (std::vector<std::pair<DeviceRoute, bool>>{{kKeyboard, false}}));
    EXPECT_EQ(writes->lighting_starts.size(), 1U);
    EXPECT_EQ(logs.count("could not start background lighting", hardware::kHardwareTarget), 1U);
    ASSERT_EQ(writes->light_writes.size(), 1U);
    EXPECT_EQ(writes->light_writes[0].route, kLight);
    EXPECT_FALSE(writes->light_writes[0].settings.enabled);

    writes->clear();
    apply(sample());  // the Fn lock goes again on every re-apply
    EXPECT_EQ(writes->fn_lock_writes.size(), 1U);
}

TEST_F(OrchestratorStateTest, ALinkOverrideWinsOnlyOverItsOwnLink) {
    auto bolt_only = sample();
    bolt_only.receivers[0].devices.pop_back();
    // The keys are read from the built entry rather than spelled out, so the overrides land under
    // the keys that the snapshot's own entry will have.
    const auto bolt_entry = build_device_list(bolt_only.receivers, {}, state.config).at(0);
    auto& mouse = state.config.devices[bolt_entry.config_key];
    mouse.dpi = 800;
    mouse.smartshift = core::hid::SmartShift{};
    mouse.lighting = core::config::Lighting{};
    // Each link overrides a different setting, so both rules show at once. Over Bolt the DPI is
    // the link's 1600 and the lighting the entry's own; over the direct link the DPI is the
    // entry's 800 and the lighting the link's, switched off.
    mouse.links[orchestrator::link_key_for_entry(bolt_entry)].overrides.dpi = 1600;
    mouse.links["direct:046d:b034"].overrides.lighting = lighting_off();

    apply(bolt_only);
    ASSERT_EQ(writes->volatile_reapplies.size(), 1U);
    EXPECT_EQ(writes->volatile_reapplies[0].second.dpi, 1600);
    EXPECT_EQ(writes->lighting_starts.at(0).second, core::config::Lighting{});

    // The same mouse, without a receiver uid and with another slot. Its serial number is
    // unchanged, so it finds the same configuration entry, while its route is now built from the
    // USB ids.
    core::hid::ReceiverInfo direct;
    direct.usb_ids = {0x046D, 0xB034};
    direct.devices = {bolt_only.mouse()};
    direct.devices[0].slot = 0xFF;
    writes->clear();
    apply(Snapshot{{direct}, {}});
    ASSERT_EQ(writes->volatile_reapplies.size(), 1U);
    EXPECT_EQ(writes->volatile_reapplies[0].first, kDirectMouse);
    EXPECT_EQ(writes->volatile_reapplies[0].second.dpi, 800);
    // SmartShift is overridden on neither link, so it comes from the entry.
    EXPECT_EQ(writes->volatile_reapplies[0].second.smartshift, core::hid::SmartShift{});
    EXPECT_FALSE(writes->lighting_starts.at(0).second.enabled);
}

TEST_F(OrchestratorStateTest, AutoCameraLightsFollowTheOverrideThenTheCamera) {
    state.config.devices["serial:litra01"].light = light_settings(true, true);
    struct Case {
        std::optional<LightPower> override_power;
        CameraActivity camera;
        bool enabled;
    };
    // With no override, an inactive camera turns the light off although its entry says on, and an
    // active or unknown one leaves it on. With an override the camera doesn't count: Off wins over
    // an active camera, On over an inactive one.
    for (const auto& c : {Case{std::nullopt, CameraActivity::Unknown, true}, Case{std::nullopt, CameraActivity::Inactive, false},
                          Case{std::nullopt, CameraActivity::Active, true}, Case{LightPower::Off, CameraActivity::Active, false},
                          Case{LightPower::On, CameraActivity::Inactive, true}}) {
        // The state is shared by all rows, so an override from an earlier row has to go before the
        // next one is tried.
        state.light_power_overrides.clear();
        if (c.override_power) state.light_power_overrides["serial:litra01"] = *c.override_power;
        state.camera_activity = c.camera;
        writes->clear();
        // The replay makes each row write the light, however much of the countdown is left, so the
        // result doesn't depend on the number of rows.
        state.replay_pending = true;
        apply(sample());
        ASSERT_EQ(writes->light_writes.size(), 1U);
        EXPECT_EQ(writes->light_writes[0].settings.enabled, c.enabled);
    }
}

TEST_F(OrchestratorStateTest, AFailureReportBeforeAnySnapshotPublishesUnavailable) {
    auto status = state.status->subscribe();
    apply_inventory_unavailable(state);
    // Reading with borrow_and_update() marks the value as seen; without that, the last
    // has_changed() would still report an earlier publication.
    EXPECT_EQ(status.borrow_and_update()->snapshot.status.inventory_state, ipc::InventoryState::Unavailable);
    EXPECT_TRUE(std::holds_alternative<InventoryState::Unavailable>(state.inventory.value));
    apply(sample());
    EXPECT_EQ(status.borrow_and_update()->snapshot.status.inventory_state, ipc::InventoryState::Probed);
    // Once a snapshot has arrived, a failure report publishes nothing, so subscribers go on seeing
    // Probed.
    apply_inventory_unavailable(state);
    EXPECT_FALSE(status.has_changed());
}

TEST_F(OrchestratorStateTest, TheTableRebuildPublishesOnlyChangesAndSurvivesAPoisonedDpiCell) {
    // A bound control id gives the keyboard its capture plan; when the bindings are cleared
    // further down, the plan becomes empty again.
    state.config.devices["serial:k1"].bindings[core::binding::Button::control(0x0053)] =
        core::binding::Binding::single(core::binding::ActionKind::Paste);
    apply(sample());
    auto keyboard_plan = state.keyboard_capture_plan.subscribe();
    auto capture_plan = state.capture_plan.subscribe();
    auto host_switch = state.host_switch_targets.subscribe();
    ASSERT_TRUE(keyboard_plan.borrow()->has_value());
    EXPECT_EQ((*keyboard_plan.borrow())->key, "serial:k1");

    // The inputs are the same, so the rebuild arrives at equal tables and none of the three
    // channels may wake its subscribers.
    rebuild_bindings_and_dpi_cycle(state);
    EXPECT_FALSE(keyboard_plan.has_changed());
    EXPECT_FALSE(capture_plan.has_changed());
    EXPECT_FALSE(host_switch.has_changed());

    try {
        // Leaving the scope by an exception while holding the guard poisons the DPI cell. The
        // rebuild below must still update the other tables.
        auto guard = state.dpi_cycle->write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    const KeyboardBindings keys{{core::config::KeyTrigger{.key_code = 0x60}, core::binding::ActionKind::MissionControl}};
    state.config.keyboard.bindings = keys;
    state.config.devices["serial:k1"].bindings.clear();
    // The target is configured by its key but published as a route: "serial:m1" becomes kMouse,
    // listed under the keyboard's own route.
    state.config.devices["serial:k1"].host_switch_targets = {"serial:m1"};
    rebuild_bindings_and_dpi_cycle(state);
    EXPECT_EQ(*state.keyboard_bindings->read(), keys);
    EXPECT_TRUE(host_switch.has_changed());
    EXPECT_EQ(*host_switch.borrow(), (HostSwitchTargets{{kKeyboard, {kMouse}}}));
    EXPECT_TRUE(keyboard_plan.has_changed());
    // The plan is empty although key bindings were set just before: those go into
    // keyboard_bindings and don't call for a capture plan.
    EXPECT_FALSE(keyboard_plan.borrow()->has_value());
}

class ReloadTest : public OrchestratorStateTest {
protected:
    void SetUp() override {
        auto snap = sample();
        // An offline keyboard lets the tests show that a reload writes nothing to a device that
        // can't be reached.
        snap.keyboard().online = false;
        Capabilities hires;
        // This second mouse has a hi-res wheel but no inversion, so it isn't sent the inversion
        // write that "serial:m1" gets.
        hires.hires_wheel = true;
        snap.receivers[0].devices.push_back(paired(3, "W1", DeviceKind::Mouse, hires));
        // This sets the starting value of the flag, so that a reload which keeps it has nothing to
        // publish and one that flips it makes a real change.
        publish_launch_at_login_flag(*state.status, state.config.app_settings.launch_at_login);  // as at start-up
        apply(snap);
        // The snapshot has started writes of its own; they are dropped so that the tests see only
        // those of the reload.
        writes->clear();
    }
    // The edit is made on a copy. The reload compares the new configuration with the one in the
    // state, so editing state.config in place would leave no difference to find.
    core::config::Config with(const std::function<void(core::config::Config&)>& edit) {
        auto config = state.config;
        edit(config);
        return config;
    }
};

TEST_F(ReloadTest, AnUnchangedReloadPushesWheelAndLightOnly) {
    // These two entries are set in the state itself, so the old and the new configuration are
    // equal when the reload runs.
    state.config.devices["serial:litra01"].light = core::config::LightSettings{};
    state.config.devices["serial:k1"].fn_lock = true;
    auto status = state.status->subscribe();
    quilmet::testing::LogCapture logs;
    apply_reloaded_config(state, state.config);

    // The mouse inverts; the hi-res-only one has no resolution configured; the keyboard is offline.
    EXPECT_EQ(writes->wheel_writes,
              (std::vector<std::pair<DeviceRoute, WheelModeChange>>{{kMouse, WheelModeChange::Inversion{false}}}));
    EXPECT_EQ(logs.count("no configured wheel mode fields — write skipped", kOrchestratorTarget), 2U);  // + the light
    EXPECT_TRUE(writes->fn_lock_writes.empty());
    EXPECT_EQ(writes->light_writes, (std::vector<RecordingWrites::Light>{{kLight, core::config::LightSettings{}}}));
    // A reload sends the wheel mode through its own write; the volatile re-apply stays with the
    // inventory snapshots.
    EXPECT_TRUE(writes->volatile_reapplies.empty());
    EXPECT_FALSE(status.has_changed());
}

TEST_F(ReloadTest, WritesTheFnLockOnlyWhenItsValueChanged) {
    state.config.devices["serial:m1"].fn_lock = true;
    state.config.devices["serial:w1"].fn_lock = true;
    apply_reloaded_config(state, with([](auto& c) {
                              c.devices["serial:m1"].fn_lock.reset();   // removed: nothing
                              c.devices["serial:w1"].fn_lock = false;  // changed
                              c.devices["serial:litra01"].fn_lock = true;  // new entry
                              c.devices["serial:k1"].fn_lock = true;       // offline
                          }));
    // The first route is the second mouse, in slot 3. The light is written too: an entry that
    // wasn't there before counts as a change, and being a light doesn't exclude it.
    EXPECT_EQ(writes->fn_lock_writes,
              (std::vector<std::pair<DeviceRoute, bool>>{{DeviceRoute::Bolt{"QMBOLT01", 3}, false}, {kLight, true}}));
}

TEST_F(ReloadTest, PublishesTheScrollByteAndTheLaunchAtLoginFlag) {
    auto status = state.status->subscribe();
    const auto before = status.borrow()->generation;
    apply_reloaded_config(state, with([](auto& c) {
                              c.app_settings.smooth_scroll = true;
                              c.app_settings.launch_at_login = !c.app_settings.launch_at_login;
                          }));
    EXPECT_EQ(state.scroll_preferences->load_byte(), 0x8E);
    EXPECT_TRUE(status.has_changed());
    // Two settings changed but the status moved on by one, for the launch-at-login flag; the
    // smooth scrolling goes into scroll_preferences instead.
    EXPECT_EQ(status.borrow()->generation, before + 1);
    // The launch-at-login value is published in the field scroll_flag, whatever its name suggests.
    EXPECT_EQ(status.borrow()->snapshot.status.scroll_flag, state.config.app_settings.launch_at_login);
    publish_launch_at_login_flag(*state.status, state.config.app_settings.launch_at_login);
    // Publishing the value that is already there is no change, so the generation stays at before +
    // 1.
    EXPECT_EQ(status.borrow()->generation, before + 1);
}

TEST_F(ReloadTest, DropsOnlyTheLightOverridesThatAutoCameraNowDecides) {
    // Both devices have an override, but only the light's new settings use auto_camera; the
    // mouse's entry keeps the override in place.
    state.light_power_overrides = {{"serial:litra01", LightPower::Off}, {"serial:m1", LightPower::On}};
    apply_reloaded_config(state, with([](auto& c) {
                              c.devices["serial:litra01"].light = light_settings(true, true);
                              c.devices["serial:m1"].light = core::config::LightSettings{};
                          }));
    EXPECT_EQ(state.light_power_overrides, (std::map<std::string, LightPower>{{"serial:m1", LightPower::On}}));
    ASSERT_EQ(writes->light_writes.size(), 1U);  // the mouse has no light capabilities
    // The dropped override was Off and would have kept the light dark, so a light that is on shows
    // that it is gone before the write is made.
    EXPECT_TRUE(writes->light_writes[0].settings.enabled);
}

TEST_F(ReloadTest, ChoosesTheCurrentDeviceAgainAndRebuildsItsMaps) {
    apply_reloaded_config(state, with([](auto& c) { c.selected_device = "serial:k1"; }));  // offline
    // Selecting an offline device doesn't make it current; another one is used instead.
    EXPECT_NE(state.devices[state.current_device].config_key, "serial:k1");
    apply_reloaded_config(state, with([](auto& c) { c.selected_device = "serial:w1"; }));
    EXPECT_EQ(state.devices[state.current_device].config_key, "serial:w1");
    // The hook maps and the DPI table have to follow the choice together, or the buttons and the
    // DPI cycle would work for different devices.
    EXPECT_EQ(state.hook_maps->read()->device_key, "serial:w1");
    EXPECT_EQ(state.dpi_cycle->read()->selected, "serial:w1");
}

TEST(BackgroundWriteStartersTest, ADeviceWithoutAChannelIsSkippedWithItsReason) {
    // A fresh context knows no inventory channel, so the real starters have nothing to write to;
    // they should log that and return without throwing.
    hardware::HardwareContext context;
    const auto starters = background_write_starters();
    quilmet::testing::LogCapture logs;
    VolatileSettings settings;
    settings.dpi = 800;
    starters->start_volatile_reapply(context, kMouse, settings);
    starters->start_wheel_mode_write(context, kMouse, WheelModeChange::Inversion{true});

    auto reapply = logs.find("volatile reapply skipped", hardware::kHardwareTarget);
    ASSERT_EQ(reapply.size(), 1U);
    EXPECT_EQ(*reapply[0].field("route"), core::hid::fmt_device_route(kMouse));
    EXPECT_EQ(*reapply[0].field("reason"), "no inventory channel");
    // The wheel write is reported under a different message from the re-apply, with a label that
    // says which write was skipped.
    auto wheel = logs.find("background write skipped", hardware::kHardwareTarget);
    ASSERT_EQ(wheel.size(), 1U);
    EXPECT_EQ(*wheel[0].field("label"), "wheel mode write");
}

}  // namespace
}  // namespace quilmet::agent_core::orchestrator
