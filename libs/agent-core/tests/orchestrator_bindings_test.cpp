// The input-side tables rebuilt beside the hook maps: the scroll byte, the DPI cycle, the key
// triggers, the host-switch links and the keyboard capture plan.

#include <gtest/gtest.h>

#include "quilmet/agent-core/orchestrator/bindings.hpp"
#include "quilmet/agent-core/orchestrator/scroll_preferences.hpp"
#include "quilmet/testing/log_capture.hpp"

#include <stdexcept>

namespace quilmet::agent_core::orchestrator {
namespace {

TEST(ScrollPreferencesTest, PacksSmoothIntoBitSevenAndTheSensitivityBelow) {
    struct Case {
        bool smooth;
        std::uint8_t sensitivity;
        std::uint8_t byte;
    };
    // Smooth adds 0x80 to the sensitivity: 14 is 0x0E and becomes 0x8E, while 100 without smooth
    // stays 100. Decoding must give back the same pair.
    for (const auto& c : {Case{true, 14, 0x8E}, Case{false, 100, 100}, Case{true, 1, 0x81}, Case{false, 1, 1}}) {
        SCOPED_TRACE(int(c.byte));
        EXPECT_EQ(ScrollPreferences::encode(c.smooth, c.sensitivity), c.byte);
        ScrollPreferences prefs;
        prefs.store(c.byte);
        EXPECT_EQ(prefs.load(), (ScrollPreferences::Decoded{c.smooth, c.sensitivity}));
    }
    core::config::AppSettings settings;  // defaults: not smooth, 14
    EXPECT_EQ(ScrollPreferences().load_byte(), ScrollPreferences::encode(settings));
}

using core::hid::DeviceRoute;

// All entries sit on receiver "R", so the slot alone tells their routes apart.
DeviceEntry listed(std::string key, std::uint8_t slot, bool online = true) {
    DeviceEntry e;
    e.config_key = std::move(key);
    e.route = DeviceRoute::Bolt{"R", slot};
    e.online = online;
    e.slot = slot;
    return e;
}

template <class Cell>
void poison(Cell& cell) {
    // The guard has to be alive when the exception leaves the block: its destruction during
    // unwinding marks the cell as poisoned.
    try {
        auto guard = cell.write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
}

class DpiCycleTest : public ::testing::Test {
protected:
    void rebuild(std::size_t current = 0) { rebuild_dpi_cycle(cell, list, current, devices); }
    // The lock is taken and released within each call, so no guard is left over when rebuild()
    // takes it. Fetch the reference again after a rebuild, which can drop the entry; at() throws
    // if the key is missing.
    core::hid::DpiPresetState& state(const std::string& key) { return cell.write()->devices.at(key); }

    core::config::DeviceEntries devices;
    std::vector<DeviceEntry> list{listed("m", 1)};
    DpiCycleCell cell;
};

// A rebuild carries the index and the supported list over from the old state if the presets
// compare equal; otherwise the device starts afresh.
TEST_F(DpiCycleTest, KeepsTheIndexOnlyWhileThePresetsAreEqual) {
    devices["m"].dpi_presets = {800, 1600, 3200};
    rebuild();
    EXPECT_EQ(state("m").index, 0U);
    state("m").index = 2;
    state("m").supported = std::vector<std::uint16_t>{800, 1600};

    rebuild();  // unchanged presets
    EXPECT_EQ(state("m").index, 2U);
    EXPECT_EQ(state("m").supported, (std::vector<std::uint16_t>{800, 1600}));

    devices["m"].dpi_presets = {800, 1600};  // edited
    rebuild();
    // The old index 2 would lie past the end of the two presets that are left, so an edit goes
    // back to 0 and also forgets the supported list.
    EXPECT_EQ(state("m").index, 0U);
    EXPECT_EQ(state("m").supported, std::nullopt);

    // Index 1 is valid for the two presets, so finding 0 after the return shows that the state was
    // dropped with the device and not merely clamped.
    state("m").index = 1;
    list[0].online = false;  // gone, then back
    rebuild();
    EXPECT_TRUE(cell.read()->devices.empty());
    list[0].online = true;
    rebuild();
    EXPECT_EQ(state("m").index, 0U);
}

TEST_F(DpiCycleTest, HoldsEveryOnlineEnabledRoutedDeviceAndTheSelectedKey) {
    devices["off"].enabled = false;
    devices["a"].dpi_presets = {400};
    // Configured but absent from the device list, so "b" gets no entry: the list decides who is in
    // the map, the configuration only supplies presets.
    devices["b"].dpi_presets = {1200};
    auto unrouted = listed("u", 4);
    unrouted.route.reset();
    auto light = listed("light", 0xFF);
    light.route = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "L"};
    // Of these six, "off" is disabled, "asleep" is offline and "u" has no route. The two "a"
    // entries fall together under one key, which leaves "a" and "light".
    list = {listed("a", 1), listed("off", 2), listed("asleep", 3, false), unrouted, listed("a", 5), light};
    devices["a"].dpi_presets = {400};

    rebuild(0);
    {
        auto dpi = cell.read();
        EXPECT_EQ(dpi->selected, "a");
        ASSERT_EQ(dpi->devices.size(), 2U);
        EXPECT_EQ(dpi->devices.at("a").route, (DeviceRoute{DeviceRoute::Bolt{"R", 5}}));  // the later one
        EXPECT_EQ(dpi->devices.at("a").presets, std::vector<std::uint16_t>{400});
        // A device without configured presets still gets an entry, with an empty list.
        EXPECT_TRUE(dpi->devices.at("light").presets.empty());
    }
    // The number is a position in the list, not in the map: 5 is the light, and 9 lies beyond the
    // six entries.
    rebuild(5);  // a raw light is never selected
    EXPECT_EQ(cell.read()->selected, std::nullopt);
    rebuild(9);  // no current device: the map stays
    EXPECT_EQ(cell.read()->selected, std::nullopt);
    EXPECT_EQ(cell.read()->devices.size(), 2U);
}

TEST_F(DpiCycleTest, APoisonedCellKeepsItsValueWithAWarning) {
    rebuild();
    poison(cell);
    // An empty list would normally empty the map, so the one entry that remains proves that the
    // rebuild was skipped. Reading a poisoned cell still works.
    list.clear();
    quilmet::testing::LogCapture logs;
    rebuild();
    EXPECT_EQ(cell.read()->devices.size(), 1U);
    auto warnings = logs.find("dpi_cycle lock poisoned — rebuild skipped", kOrchestratorTarget);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
}

TEST(KeyboardBindingsTest, CopiesTheTableAndAPoisonedCellKeepsTheStaleOne) {
    KeyboardBindingsCell cell;
    const KeyboardBindings table{{core::config::KeyTrigger{.key_code = 0x60}, core::binding::ActionKind::MissionControl}};
    rebuild_keyboard_bindings(cell, table);
    EXPECT_EQ(*cell.read(), table);

    poison(cell);
    quilmet::testing::LogCapture logs;
    // The table passed in is empty, so the old content can only still be there if the write did
    // not happen.
    rebuild_keyboard_bindings(cell, {});
    EXPECT_EQ(*cell.read(), table);
    auto warnings = logs.find("lock poisoned — keeping stale value", kOrchestratorTarget);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(*warnings[0].field("lock"), "keyboard_bindings");
}

TEST(HostSwitchTargetsTest, ResolvesNamedDevicesAndPublishesOnlyChanges) {
    core::config::DeviceEntries devices;
    // Only names with a route survive: "unknown" is not in the list and "unrouted" has no route,
    // but "asleep" stays although it is offline.
    devices["kb"].host_switch_targets = {"unknown", "mouse", "asleep", "unrouted"};
    devices["sleepy-kb"].host_switch_targets = {"mouse"};
    devices["lonely-kb"].host_switch_targets = {"unknown"};
    auto unrouted = listed("unrouted", 6);
    unrouted.route.reset();
    const std::vector<DeviceEntry> list{listed("kb", 1),         listed("mouse", 2),    listed("asleep", 3, false),
                                        listed("sleepy-kb", 4, false), listed("lonely-kb", 5), unrouted};

    const auto targets = build_host_switch_targets(devices, list);
    // "sleepy-kb" is offline and "lonely-kb" has no target left after resolving, so neither gets
    // an entry. A target may be offline, the keyboard itself may not.
    ASSERT_EQ(targets.size(), 1U);
    EXPECT_EQ(targets[0].keyboard, (DeviceRoute{DeviceRoute::Bolt{"R", 1}}));
    EXPECT_EQ(targets[0].linked,
              (std::vector<DeviceRoute>{DeviceRoute::Bolt{"R", 2}, DeviceRoute::Bolt{"R", 3}}));

    HostSwitchTargetsSender sender{HostSwitchTargets{}};
    auto rx = sender.subscribe();
    EXPECT_TRUE(publish_host_switch_targets(sender, targets));
    EXPECT_TRUE(rx.has_changed());
    (void)rx.borrow_and_update();
    // The targets are built anew from the same inputs, so the comparison is by value; an equal
    // result returns false and wakes no receiver.
    EXPECT_FALSE(publish_host_switch_targets(sender, build_host_switch_targets(devices, list)));
    EXPECT_FALSE(rx.has_changed());
    auto moved = targets;
    moved[0].linked = {DeviceRoute::Bolt{"R", 3}, DeviceRoute::Bolt{"R", 2}};  // same routes, other order
    EXPECT_TRUE(publish_host_switch_targets(sender, moved));
}

}  // namespace
}  // namespace quilmet::agent_core::orchestrator
