// The device list made of an inventory snapshot, the current-device rule, the change test and
// the publication of the snapshot into the status value.

#include <gtest/gtest.h>

#include "quilmet/agent-core/orchestrator/devices.hpp"

namespace quilmet::agent_core::orchestrator {
namespace {

using core::config::Capabilities;
using core::config::DeviceKind;
using core::config::DeviceModelInfo;
using core::hid::DeviceRoute;
using core::hid::PairedDevice;
using core::hid::ReceiverInfo;
using core::hid::StandaloneDevice;

PairedDevice paired(std::uint8_t slot, bool online, std::optional<std::string> serial, DeviceKind kind) {
    DeviceModelInfo info;
    info.serial_number = std::move(serial);
    info.unit_id = {0x5A, 0x00, 0x00, slot};
    // The registry id is made from these: extended id 0x4 followed by the first model id 0xB034,
    // in lower-case hex, gives "4b034".
    info.model_ids = {0xB034, 0x4082, 0};
    info.extended_model_id = 0x4;
    PairedDevice d;
    d.slot = slot;
    d.kind = kind;
    d.online = online;
    d.model_info = info;
    d.capabilities = Capabilities{};
    return d;
}

StandaloneDevice light(std::string serial, bool online = true) {
    StandaloneDevice d;
    // The serial also goes into the node's identity with a "serial:" prefix, and that identity
    // ends up in the light's RawHid route.
    d.node = {0x046D, 0xC900, 0xFF43, 0x0202, "serial:" + serial};
    d.serial_number = serial;
    d.kind = DeviceKind::Light;
    d.online = online;
    d.light_capabilities = core::config::LightCapabilities{};
    d.light_capabilities->power = true;
    d.registry_model_id = "8c900";
    return d;
}

struct Snapshot {
    std::vector<ReceiverInfo> receivers;
    std::vector<StandaloneDevice> standalone;
};

// A Bolt receiver with an offline keyboard, an online mouse and a device with no model info; a
// directly attached mouse; a light; and a node with no stable name.
Snapshot sample() {
    ReceiverInfo bolt;
    bolt.receiver_uid = "QMBOLT01";
    bolt.usb_ids = {0x046D, 0xC548};
    // Online, but with no model info to name it by, so it must not turn into an entry.
    PairedDevice unknown;
    unknown.slot = 3;
    unknown.online = true;
    bolt.devices = {paired(2, true, "SimMouse01", DeviceKind::Mouse), paired(1, false, "K1", DeviceKind::Keyboard),
                    unknown};
    // No receiver uid is set here. Its one device, in slot 0xFF, takes its route from the
    // receiver's USB ids and becomes a Direct route.
    ReceiverInfo direct;
    direct.usb_ids = {0x046D, 0xB023};
    direct.devices = {paired(0xFF, true, "DIR", DeviceKind::Mouse)};
    StandaloneDevice unnamed = light("x", false);
    // Without a serial, and with an identity that is only a registry entry id, this light has no
    // lasting name and is left out of the list.
    unnamed.serial_number.reset();
    unnamed.node.identity = "id:RegistryEntryId(9)";
    // The direct device stands before the Bolt receiver, and slot 2 before slot 1 within it, so
    // the expected order can only come from sorting.
    return Snapshot{{direct, bolt}, {light("LITRA01"), unnamed}};
}

TEST(DeviceList, EntriesFromASnapshotInRouteKeyOrder) {
    const auto snap = sample();
    // Six devices go in and four entries come out: the one without model info and the unnamed
    // light are dropped, while being offline does not exclude the keyboard.
    const auto list = build_device_list(snap.receivers, snap.standalone, core::config::Config{});
    std::vector<std::string> keys;
    for (const auto& e : list) keys.push_back(e.config_key);
    // Receiver slots first, then the direct device, then the light. The offline keyboard is
    // named by its slot: it offers no identity.
    EXPECT_EQ(keys, (std::vector<std::string>{"receiver:qmbolt01:slot:1", "serial:simmouse01", "serial:dir",
                                              "serial:litra01"}));

    const auto& mouse = list[1];
    EXPECT_EQ(mouse.registry_model_id, "4b034");
    // The configuration key is lower-cased to "serial:simmouse01", but the serial and the receiver
    // uid in the route keep their spelling.
    EXPECT_EQ(mouse.serial, "SimMouse01");
    EXPECT_EQ(mouse.route, DeviceRoute(DeviceRoute::Bolt{"QMBOLT01", 2}));
    EXPECT_EQ(mouse.slot, 2);
    EXPECT_FALSE(mouse.light_capabilities);
    EXPECT_EQ(list[2].route, DeviceRoute(DeviceRoute::Direct{0x046D, 0xB023}));
    // A directly attached device sits in no receiver slot, so it gets the same marker slot as a
    // light.
    EXPECT_EQ(list[2].slot, kStandaloneSlot);

    const auto& lamp = list[3];
    EXPECT_EQ(lamp.route, DeviceRoute(DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:LITRA01"}));
    EXPECT_EQ(lamp.registry_model_id, "8c900");
    EXPECT_TRUE(lamp.light_capabilities);
    EXPECT_EQ(lamp.slot, kStandaloneSlot);
}

TEST(DeviceList, EqualRouteKeysSortByModelIdAndOtherwiseKeepTheirOrder) {
    // No route: unknown-slot keys, all equal.
    auto entry = [](std::string key, std::string model, std::optional<DeviceRoute> route = std::nullopt) {
        DeviceEntry e;
        e.config_key = std::move(key);
        e.registry_model_id = std::move(model);
        e.serial = "S";
        e.route = std::move(route);
        e.slot = 4;
        return e;
    };
    // "receiver" comes first despite its model "z", since the route key is compared before the
    // model. Among the other three, "a" moves ahead, and "first" and "third", both "b", keep their
    // order, so the sort has to be stable.
    std::vector<DeviceEntry> list{entry("first", "b"), entry("second", "a"), entry("third", "b"),
                                  entry("receiver", "z", DeviceRoute::Unifying{"U", 6})};
    sort_device_list(list);
    std::vector<std::string> keys;
    for (const auto& e : list) keys.push_back(e.config_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"receiver", "second", "first", "third"}));
}

TEST(DeviceList, CurrentDevice) {
    auto device = [](std::string key, DeviceRoute route) {
        DeviceEntry e;
        e.config_key = std::move(key);
        e.route = std::move(route);
        return e;
    };
    const DeviceEntry mouse = device("m", DeviceRoute::Bolt{"R", 1});
    const DeviceEntry keyboard = device("k", DeviceRoute::Bolt{"R", 2});
    const DeviceEntry lamp = device("l", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "s"});
    auto with = [](DeviceEntry e, bool online) {
        e.online = online;
        return e;
    };
    struct Case {
        const char* what;
        std::vector<DeviceEntry> list;
        std::optional<std::string> selected;
        std::size_t current;
    };
    // The rule runs in steps: the configured device if it is online, then the first online one,
    // then the configured one even if offline, then the first in the list. Raw lights are passed
    // over at each step. If nothing qualifies the result is 0, also for an empty list, so a caller
    // must check it against the size before indexing.
    const Case cases[] = {
        {"the configured device online", {with(mouse, true), with(keyboard, true)}, "k", 1},
        {"configured offline, another online", {with(mouse, false), with(keyboard, true)}, "m", 1},
        {"nobody online: the configured one", {with(keyboard, false), with(mouse, false)}, "m", 1},
        {"nobody online, nothing configured", {with(lamp, false), with(mouse, false)}, std::nullopt, 1},
        {"a configured light is passed over", {with(mouse, true), with(lamp, true)}, "l", 0},
        {"the first online wins over a raw one", {with(lamp, true), with(mouse, false), with(keyboard, true)}, "l", 2},
        {"only a light", {with(lamp, true)}, "l", 0},
        {"an empty list", {}, "m", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(select_current_device(c.list, c.selected), c.current);
    }
}

TEST(DeviceList, ChangeTestIgnoresWhatDoesNotReachTheInputTables) {
    DeviceEntry base;
    base.config_key = "m";
    base.registry_model_id = "4b034";
    base.serial = "S";
    base.route = DeviceRoute::Bolt{"R", 1};
    // Set here because the capabilities edit below writes through this optional.
    base.capabilities = Capabilities{};
    base.online = true;
    base.kind = DeviceKind::Mouse;
    base.slot = 1;
    using Edit = void (*)(DeviceEntry&);
    // None of these fields feeds the input tables directly, so a difference in one of them must
    // not trigger a rebuild. The online flag belongs here too: a device that merely goes offline
    // leaves the result false while the current index stays the same.
    const std::pair<const char*, Edit> unchanged[] = {
        {"online", [](DeviceEntry& e) { e.online = false; }},
        {"kind", [](DeviceEntry& e) { e.kind = DeviceKind::Keyboard; }},
        {"slot", [](DeviceEntry& e) { e.slot = 2; }},
        {"serial", [](DeviceEntry& e) { e.serial.reset(); }},
        {"unit id", [](DeviceEntry& e) { e.unit_id[0] = 1; }},
        {"model id", [](DeviceEntry& e) { e.registry_model_id = "x"; }},
    };
    // Route comparison is exact: "R" and "r" differ, although receiver names are lower-cased in
    // configuration keys.
    const std::pair<const char*, Edit> changed[] = {
        {"config key", [](DeviceEntry& e) { e.config_key = "n"; }},
        {"route", [](DeviceEntry& e) { e.route = DeviceRoute::Bolt{"r", 1}; }},
        {"no route", [](DeviceEntry& e) { e.route.reset(); }},
        {"capabilities", [](DeviceEntry& e) { e.capabilities->fn_lock = true; }},
        {"light capabilities", [](DeviceEntry& e) { e.light_capabilities = core::config::LightCapabilities{}; }},
    };
    for (const auto& [what, edit] : unchanged) {
        // Each edit is applied to a fresh copy of the base, so one field at a time decides the
        // result.
        auto after = base;
        edit(after);
        EXPECT_FALSE(device_list_changed({base}, 0, {after}, 0)) << what;
    }
    for (const auto& [what, edit] : changed) {
        auto after = base;
        edit(after);
        EXPECT_TRUE(device_list_changed({base}, 0, {after}, 0)) << what;
    }
    // The lists are equal and only the current index moves from 0 to 1, which counts as a change
    // by itself.
    EXPECT_TRUE(device_list_changed({base, base}, 0, {base, base}, 1));
    EXPECT_TRUE(device_list_changed({base}, 0, {base, base}, 0));
    EXPECT_FALSE(device_list_changed({}, 0, {}, 0));
}

TEST(DevicePublication, OnlyRealChangesMoveTheGenerationAndWake) {
    auto channel = runtime::watch(RuntimeStatus{});
    auto& tx = channel.first;
    auto& rx = channel.second;
    const auto snap = sample();
    auto publish = [&](ipc::InventoryState state, const Snapshot& s, bool flag) {
        publish_device_list_if_changed(tx, state, s.receivers, s.standalone, flag);
    };
    // Reading through borrow_and_update() marks the value as seen, so each call also resets
    // has_changed() for the next step. Check has_changed() first where both are needed.
    auto generation = [&] { return rx.borrow_and_update()->generation; };
    ASSERT_EQ(generation(), 1U);

    // The first empty snapshot after Pending is a change: the state moves.
    publish(ipc::InventoryState::Probed, Snapshot{}, false);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(generation(), 2U);
    // The same state and the same empty lists again: the generation stays at 2 and nobody wakes.
    publish(ipc::InventoryState::Probed, Snapshot{}, false);
    EXPECT_FALSE(rx.has_changed());

    publish(ipc::InventoryState::Probed, snap, false);
    EXPECT_EQ(generation(), 3U);
    // Uses borrow(), which leaves the seen mark alone. The snapshot goes out as received, unsorted
    // and with the devices that get no list entry.
    EXPECT_EQ(rx.borrow()->snapshot.receivers, snap.receivers);
    EXPECT_EQ(rx.borrow()->snapshot.standalone, snap.standalone);
    publish(ipc::InventoryState::Probed, snap, false);
    EXPECT_FALSE(rx.has_changed());

    // Every field counts here, the online flag and the battery included.
    auto moved = snap;
    // Receiver 1 is the Bolt one, since the sample puts the direct device first, and its device 0
    // is the mouse in slot 2.
    moved.receivers[1].devices[0].online = false;
    publish(ipc::InventoryState::Probed, moved, false);
    EXPECT_EQ(generation(), 4U);
    // Builds on the snapshot that already has the mouse offline, so the battery is the sole
    // difference from the last publish.
    moved.receivers[1].devices[0].battery = core::hid::BatteryInfo{50, core::hid::BatteryLevel::Good, core::hid::BatteryStatus::Discharging};
    publish(ipc::InventoryState::Probed, moved, false);
    EXPECT_EQ(generation(), 5U);
    // The same snapshot with only the flag turned on still moves the generation, from 5 to 6.
    publish(ipc::InventoryState::Probed, moved, true);
    EXPECT_EQ(generation(), 6U);
    EXPECT_TRUE(rx.borrow()->snapshot.status.inventory_flag);
    EXPECT_EQ(rx.borrow()->snapshot.status.inventory_state, ipc::InventoryState::Probed);
}

}  // namespace
}  // namespace quilmet::agent_core::orchestrator
