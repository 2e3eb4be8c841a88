// Whole probe passes over simulated hardware behind a real HID backend, on the manual clock: the
// receivers in probe order, the routes and the probe cache written, the channel cache across
// passes, a busy receiver, a device that stops answering, and the set-aside nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "quilmet/device/inventory/pass.hpp"
#include "quilmet/device/inventory/probe/direct.hpp"
#include "quilmet/device/inventory/standalone.hpp"
#include "quilmet/hid_open/hidpp_node.hpp"
#include "route_fixture.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using core::config::DeviceKind;
using core::hid::DeviceRoute;
using quilmet::testing::LogCapture;
namespace sim = platform::sim::hidpp;

std::string fixture(std::string_view name) {
    std::ifstream in(std::filesystem::path(QUILMET_DEVICE_FIXTURES) / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The mixed inventory of the probe pass tests, a device set the agent can run on as well.
std::string mixed_inventory() { return fixture("mixed-inventory.toml"); }

constexpr std::string_view kBoltUid = "QMBOLTUID0000001";
const hid::ProbeCacheKey kMouseKey = hid::ProbeCacheKey::BoltUnit{{0x44, 0x33, 0x22, 0x11}};
const hid::ProbeCacheKey kKeyboardKey = hid::ProbeCacheKey::BoltUnit{{0x88, 0x77, 0x66, 0x55}};

class RecordingStore final : public hid::ProbeCacheStore {
  public:
    hid::ProbeCacheSnapshot load_probe_cache() const override { return {}; }
    Result<void, std::string> store_probe_cache(const hid::ProbeCacheSnapshot& snapshot) const override {
        written.push_back(snapshot);
        return ok;
    }
    mutable std::vector<hid::ProbeCacheSnapshot> written;
};

class ProbePassTest : public testing::RouteOpenTest {
  protected:
    void SetUp() override {
        state.backend = backend;
        state.store = store;
        state.route_table = std::make_shared<ChannelRouteTable>();
        state.event_sender = codes.first;
        state.clock = &clock;
        state.host_locks = locks();
        // The receiver's announcements come before its trigger is answered: the drain finds
        // them queued, so the passes below never wait on the clock unless a test moves it.
        state.budgets.arrival_window = 0ms;
        state.open_channel = [this](const hid::HidNodeInfo& candidate)
            -> asio::awaitable<Result<std::shared_ptr<hidpp::HidppChannel>, hid::NodeIoError>> {
            ++opens;
            auto opened = co_await hid::open_hidpp_node_boxed(backend, candidate);
            if (!opened) co_return err(std::move(opened).error());
            co_return std::move(opened.value().value());
        };
    }
    void TearDown() override { state = InventoryState{}; }
    Result<PassResult, hid::NodeIoError> pass() {
        return quilmet::testing::run_awaitable(probe_inventory(state));
    }
    // The pass on its own thread; `meanwhile` moves the clock.
    template <class F>
    Result<PassResult, hid::NodeIoError> pass_beside(F&& meanwhile) {
        return run_beside(probe_inventory(state), [&](asio::io_context&) { meanwhile(); });
    }
    // Polls what a pass on another thread has done; false once 5 s pass without it, so a
    // regression fails the test instead of hanging it.
    template <class Condition>
    static bool within_5s(Condition&& done) {
        for (int i = 0; i < 5000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return done();
    }
    void seed_keyboard() {
        hid::ProbeCacheEntry keyboard;
        keyboard.probe.battery =
            core::hid::BatteryInfo{60, core::hid::BatteryLevel::Good, core::hid::BatteryStatus::Discharging};
        keyboard.probe.kind = DeviceKind::Keyboard;
        keyboard.probe.capabilities = core::config::Capabilities{};
        keyboard.probed_at = clock.now() - 1h;
        hid::insert_probe_cache_entry(state.probe_cache, kKeyboardKey, keyboard);
    }
    // HID++ 2.0 root requests (feature index 0) node i got: every walk starts with them.
    std::size_t root_requests(std::size_t i) {
        std::size_t n = 0;
        for (const auto& r : nodes[i].node->requests())
            if (r.bytes.size() > 3 && r.bytes[2] == 0x00) ++n;
        return n;
    }
    // The requests node i got since its log was last taken, by kind: "<dev> <feature id>.<function>"
    // for HID++ 2.0 and "<dev> r<sub id>.<address>" for a register (0xB5 with its page nibble).
    std::map<std::string, int> take_traffic(std::size_t i) {
        std::map<std::string, int> out;
        for (const auto& r : nodes[i].node->requests()) {
            const auto& b = r.bytes;  // report id, device index, byte 1, byte 2, parameters
            std::string kind;
            if (b[2] >= 0x80 && b[2] <= 0x83) {
                kind = fmt::format("{:02x} r{:02x}.{:02x}", b[1], b[2], b[3]);
                if (b[3] == 0xB5) kind += fmt::format(".{:x}0", b[4] >> 4);
            } else {
                std::uint16_t id = 0;
                nodes[i].node->with_device(b[1], [&](sim::DeviceModel& m) {
                    if (b[2] != 0 && b[2] <= m.spec().features.size()) id = m.spec().features[b[2] - 1].id;
                });
                kind = fmt::format("{:02x} {:04x}.{}", b[1], id, b[3] >> 4);
            }
            ++out[kind];
        }
        nodes[i].node->clear_requests();
        return out;
    }
    std::vector<std::vector<DeviceRoute>> routes() {
        std::vector<std::vector<DeviceRoute>> out;
        for (const auto& e : state.route_table->entries()) out.push_back(e.routes);
        return out;
    }

    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::pair<runtime::Sender<HidEventSource>, runtime::Receiver<HidEventSource>> codes =
        runtime::channel<HidEventSource>(64);
    InventoryState state;
    int opens = 0;
};

TEST_F(ProbePassTest, AMixedInventoryInProbeOrder) {
    attach(mixed_inventory());
    seed_keyboard();
    LogCapture logs;
    auto result = pass();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2U);  // the second interface is skipped, the light is no HID++ node

    const auto& bolt = (*result)[0];
    EXPECT_EQ(bolt.name, "Logi Bolt Receiver");
    EXPECT_EQ(bolt.receiver_uid, kBoltUid);
    ASSERT_EQ(bolt.devices.size(), 2U);
    EXPECT_EQ(bolt.devices[0].slot, 1);
    EXPECT_TRUE(bolt.devices[0].online);
    ASSERT_TRUE(bolt.devices[0].capabilities);
    EXPECT_TRUE(bolt.devices[0].capabilities->pointer);
    EXPECT_EQ(bolt.devices[1].slot, 3);
    EXPECT_FALSE(bolt.devices[1].online);
    EXPECT_EQ(bolt.devices[1].kind, DeviceKind::Keyboard);
    EXPECT_EQ(bolt.devices[1].battery->percentage, 60);  // from the cache

    const auto& mouse = (*result)[1];
    EXPECT_EQ(mouse.name, "MX Anywhere 3");
    EXPECT_EQ(mouse.receiver_uid, "");
    ASSERT_EQ(mouse.devices.size(), 1U);
    EXPECT_EQ(mouse.devices[0].slot, 0xFF);

    EXPECT_EQ(routes(), (std::vector<std::vector<DeviceRoute>>{{DeviceRoute::Bolt{std::string(kBoltUid), 1},
                                                                DeviceRoute::Bolt{std::string(kBoltUid), 3}},
                                                               {DeviceRoute::Direct{0x046D, 0xB034}}}));
    EXPECT_EQ(logs.find("HID++ candidate interfaces", kInventoryTarget).size(), 1U);
    EXPECT_EQ(*logs.find("HID++ candidate interfaces", kInventoryTarget)[0].field("count"), "3");
    EXPECT_EQ(logs.find("slot 0xff exposes no battery or config feature — likely a receiver secondary "
                        "interface; skipping",
                        kDirectProbeTarget)
                  .size(),
              1U);

    // The mouse's fresh walk went to the file with the keyboard's cached entry, version 4.
    ASSERT_EQ(store->written.size(), 1U);
    EXPECT_EQ(store->written[0].version, 4U);
    EXPECT_EQ(store->written[0].entries.size(), 2U);
    EXPECT_TRUE(state.probe_cache.contains(kMouseKey));
    EXPECT_FALSE(state.dirty);
    EXPECT_FALSE(state.repair_pending);
    EXPECT_FALSE(state.unsettled);
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(state.channel_cache.size(), 3U);

    // The watcher adds the light beside the pass.
    auto lights = quilmet::testing::run_awaitable(detect_standalone_devices(backend));
    ASSERT_TRUE(lights);
    EXPECT_EQ(lights->size(), 1U);
}

TEST_F(ProbePassTest, ASecondPassSoonAfterReusesChannelsAndCache) {
    attach(mixed_inventory());
    auto first = pass();
    ASSERT_TRUE(first);
    for (auto& n : nodes)
        if (n.node) n.node->clear_requests();
    clock.advance(10s);
    auto second = pass();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(root_requests(0), 0U);       // no walk behind the receiver
    EXPECT_EQ(root_requests(1), 0U);       // nor of the direct mouse
    EXPECT_EQ(store->written.size(), 1U);  // nothing new to write
}

// What a pass asks each kind of node: a device's walk with its battery read, then only the
// battery read while its cache entry is fresh, then the walk again; a receiver's register phase
// on every pass (its enable write only while notifications are off).
TEST_F(ProbePassTest, EachNodeIsAskedWhatItsProbeNeedsColdWarmAndStale) {
    attach(R"(
[[receiver]]
family = "bolt"
uid = "QMBOLTUID0000001"
arrival_spacing_ms = 0
arrival_before_ack = true
[[receiver.slot]]
slot = 1
kind = 2
unit_id = 0x11223344
[receiver.slot.device]
profile = "mouse"
[[receiver.slot]]
slot = 2
kind = 1
unit_id = 0x55667788
[receiver.slot.device]
profile = "keyboard"
[[direct]]
product_id = 0xB034
[direct.device]
profile = "mouse"
[[direct]]
product_id = 0xB35B
[direct.device]
profile = "keyboard"
)");
    using Traffic = std::map<std::string, int>;
    // Device::new, the FeatureSet lookup, count and entries, the capability refinement (wheel,
    // gesture scan, controls), model and serial, type, name length and chunk, then the battery.
    const Traffic mouse_walk{{"0000.0", 1}, {"0000.1", 1}, {"0001.0", 1}, {"0001.1", 11}, {"0003.0", 1},
                             {"0003.2", 1}, {"0005.0", 1}, {"0005.1", 1}, {"0005.2", 1},  {"1004.1", 1},
                             {"1b04.0", 1}, {"1b04.1", 6}, {"2121.0", 1}, {"6501.0", 1}};
    const Traffic keyboard_walk{{"0000.0", 1}, {"0000.1", 1}, {"0001.0", 1}, {"0001.1", 10},
                                {"0003.0", 1}, {"0003.2", 1}, {"0005.0", 1}, {"0005.1", 1},
                                {"0005.2", 1}, {"1004.1", 1}, {"1b04.0", 1}, {"1b04.1", 3}};
    const Traffic battery_read{{"1004.1", 1}};
    // Unique id, pairing count, notification flags, trigger, six pairing reads, two name reads.
    const Traffic registers{{"ff r83.fb", 1}, {"ff r81.02", 1},    {"ff r81.00", 1},
                            {"ff r80.02", 1}, {"ff r83.b5.50", 6}, {"ff r83.b5.60", 2}};
    const auto at = [](std::uint8_t dev, const Traffic& traffic) {
        Traffic out;
        for (const auto& [kind, n] : traffic) out[fmt::format("{:02x} {}", dev, kind)] = n;
        return out;
    };
    const auto join = [](std::initializer_list<Traffic> parts) {
        Traffic out;
        for (const auto& part : parts)
            for (const auto& [kind, n] : part) out[kind] += n;
        return out;
    };
    const Traffic enable_write{{"ff r80.00", 1}};
    struct Pass {
        const char* name;
        runtime::Duration after;  // since the previous pass
        Traffic receiver, mouse, keyboard;
    };
    const Pass passes[] = {
        {"cold", 0s, join({registers, enable_write, at(1, mouse_walk), at(2, keyboard_walk)}),
         at(0xFF, mouse_walk), at(0xFF, keyboard_walk)},
        {"warm", 10s, join({registers, at(1, battery_read), at(2, battery_read)}), at(0xFF, battery_read),
         at(0xFF, battery_read)},
        {"stale", 21s, join({registers, at(1, mouse_walk), at(2, keyboard_walk)}), at(0xFF, mouse_walk),
         at(0xFF, keyboard_walk)},
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.name);
        clock.advance(p.after);
        auto result = pass();
        ASSERT_TRUE(result);
        ASSERT_EQ(result->size(), 3U);
        EXPECT_EQ((*result)[0].devices.size(), 2U);
        EXPECT_EQ(take_traffic(0), p.receiver);
        EXPECT_EQ(take_traffic(1), p.mouse);
        EXPECT_EQ(take_traffic(2), p.keyboard);
    }
    EXPECT_EQ(opens, 3);
}

TEST_F(ProbePassTest, AReceiverHeldElsewhereIsSkippedAndReplayed) {
    attach(mixed_inventory());
    auto first = pass();
    ASSERT_TRUE(first);
    auto held = hold_lock(0);
    LogCapture logs;
    auto second = pass_beside([&] {
        clock.wait_for_sleepers(1);  // the receiver's lock poll comes first
        clock.advance(kHostLockBudget);
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_FALSE(state.ledger.failure_counts.contains(node_key(0)));
    EXPECT_TRUE(logs.find("device probe timed out — treating as a failed probe").empty());
    EXPECT_EQ(routes().size(), 2U);
}

TEST_F(ProbePassTest, ADeviceThatStopsAnsweringIsReplayedThenRetired) {
    // The mouse alone, so that its time-out is the only timer the pass waits on.
    attach("[[direct]]\nproduct_id = 0xB034\n[direct.device]\nprofile = \"mouse\"\n");
    auto first = pass();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1U);
    const auto mouse = (*first)[0];
    sim::Fault silence;
    silence.key = sim::RequestKey{0xFF, 0x00, 0x00, 0x00, std::nullopt};  // every root request
    silence.drop = true;
    nodes[0].node->add_fault(silence);
    LogCapture logs;
    for (int failure = 1; failure <= 2; ++failure) {
        clock.advance(31s);  // past the cache's fresh window: the mouse is walked again
        nodes[0].node->clear_requests();
        auto result = pass_beside([&] {
            // The mouse has asked and its time-out is armed.
            EXPECT_TRUE(within_5s([&] { return !nodes[0].node->requests().empty() && clock.sleeper_count() == 1; }));
            clock.advance(state.budgets.probe_timeout);
        });
        ASSERT_TRUE(result);
        ASSERT_EQ(result->size(), 1U);
        EXPECT_EQ((*result)[0], mouse);  // replayed
        EXPECT_EQ(state.ledger.failure_counts.at(node_key(0)).probe_failures, failure);
    }
    auto timed_out = logs.find("device probe timed out — treating as a failed probe", kProbeTarget);
    ASSERT_EQ(timed_out.size(), 2U);
    EXPECT_EQ(*timed_out[0].field("budget"), runtime::duration_text(25s));
    EXPECT_EQ(*timed_out[0].field("receiver"), "false");
    EXPECT_EQ(
        logs.find("node probe keeps failing — retiring its channel before reopen", kInventoryTarget).size(),
        1U);
    EXPECT_EQ(state.channel_cache.at(node_key(0)).state, ChannelState::Retiring);
    EXPECT_TRUE(state.unsettled);

    // The next pass finds the retired channel unheld: it goes, and the node is set aside once.
    auto set_aside = pass();
    ASSERT_TRUE(set_aside);
    EXPECT_EQ(set_aside->back(), mouse);
    EXPECT_FALSE(state.channel_cache.contains(node_key(0)));
    EXPECT_EQ(opens, 1);
}

// A light's second interface that never answers is a HID++ candidate, not a light: every pass
// probes it (on the channel it opened once), and once that has failed twice the channel is
// retired with a warning.
TEST_F(ProbePassTest, ALightsSilentVendorInterfaceIsProbedAndRetiredButIsNoLight) {
    attach(fixture("light-vendor-interface.toml"));
    ASSERT_EQ(nodes.size(), 2U);  // the light's report node, its vendor interface
    const auto vendor = nodes[1].registry_entry_id;
    auto candidates = quilmet::testing::run_awaitable(backend->enumerate_hidpp_nodes());
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates->size(), 1U);
    EXPECT_EQ((*candidates)[0].id, node_key(1));
    auto lights = quilmet::testing::run_awaitable(detect_standalone_devices(backend));
    ASSERT_TRUE(lights);
    ASSERT_EQ(lights->size(), 1U);
    EXPECT_EQ((*lights)[0].node.usage_id, 0x0202);

    LogCapture logs;
    for (int failure = 1; failure <= 2; ++failure) {
        const auto asked = env.hid->writes(vendor).size();
        auto result = pass_beside([&] {
            // The interface has been asked and the probe's time-out is armed.
            EXPECT_TRUE(within_5s([&] { return env.hid->writes(vendor).size() != asked && clock.sleeper_count() == 1; }));
            clock.advance(state.budgets.probe_timeout);
        });
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->empty());
        EXPECT_EQ(state.ledger.failure_counts.at(node_key(1)).probe_failures, failure);
        EXPECT_EQ(opens, 1);
    }
    EXPECT_EQ(
        logs.find("node probe keeps failing — retiring its channel before reopen", kInventoryTarget).size(),
        1U);
    EXPECT_EQ(state.channel_cache.at(node_key(1)).state, ChannelState::Retiring);
    EXPECT_TRUE(routes().empty());
}

TEST_F(ProbePassTest, EnumerationErrorsChangeNothing) {
    attach(mixed_inventory());
    state.repair_pending = true;
    runtime::set_device_io_suspended(gate.first, true);
    auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(hid::display_text(result.error()), hid::kIoSuspendedText);
    EXPECT_TRUE(state.repair_pending);
    EXPECT_EQ(opens, 0);
    EXPECT_TRUE(state.channel_cache.empty());
}

TEST_F(ProbePassTest, FailedOpensRequestARepairAndReplay) {
    attach(mixed_inventory());
    auto first = pass();
    ASSERT_TRUE(first);
    state.channel_cache.clear();
    state.route_table->retain_channel_routes({});
    for (const auto& n : nodes)
        env.hid->set_faults(n.registry_entry_id,
                            platform::sim::NodeFaults{.open_result = platform::kIOReturnNotPermitted});
    LogCapture logs;
    auto result = pass();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, *first);  // the replays of the nodes that could not be opened
    EXPECT_TRUE(state.repair_pending);
    EXPECT_EQ(logs.find("failed to open HID++ channel — requesting repair", kInventoryTarget).size(), 3U);
    EXPECT_TRUE(routes().empty());
}

TEST_F(ProbePassTest, AnInterfaceWithoutHidppReportsIsLeftOutWithoutARepair) {
    attach(mixed_inventory());
    state.open_channel = [](const hid::HidNodeInfo&)
        -> asio::awaitable<Result<std::shared_ptr<hidpp::HidppChannel>, hid::NodeIoError>> {
        co_return nullptr;
    };
    auto result = pass();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_FALSE(state.repair_pending);
    EXPECT_TRUE(state.channel_cache.empty());
}

TEST_F(ProbePassTest, ChannelCacheAcrossPasses) {
    attach(mixed_inventory());
    auto listed = quilmet::testing::run_awaitable(backend->enumerate_hidpp_nodes());
    ASSERT_TRUE(listed);
    auto candidates = *listed;
    // The same node twice: one open, two jobs.
    candidates.push_back(candidates[1]);
    auto acquired = quilmet::testing::run_awaitable(acquire_node_channels(state, candidates));
    EXPECT_EQ(opens, 3);
    ASSERT_EQ(acquired.jobs.size(), 4U);
    EXPECT_EQ(acquired.jobs[3].channel, acquired.jobs[1].channel);
    ASSERT_NE(acquired.jobs[1].listener, nullptr);
    EXPECT_EQ(acquired.jobs[0].listener->family(), ListenerFamily::Bolt);
    EXPECT_EQ(acquired.jobs[1].listener->family(), ListenerFamily::Other);
    acquired = {};

    // Left out of the enumeration but still connected: probed last through its cached channel.
    LogCapture logs;
    state.ledger.failure_counts[(*listed)[1].id] = NodeFailureCounts{1, 1, 3};
    acquired = quilmet::testing::run_awaitable(acquire_node_channels(state, {(*listed)[0], (*listed)[2]}));
    ASSERT_EQ(acquired.jobs.size(), 3U);
    EXPECT_EQ(acquired.jobs[2].candidate.id, (*listed)[1].id);
    auto omitted =
        logs.find("OS enumeration omitted a live HID node; probing cached channel", kInventoryTarget);
    ASSERT_EQ(omitted.size(), 1U);
    EXPECT_EQ(*omitted[0].field("name"), "MX Anywhere 3");
    EXPECT_TRUE(state.ledger.failure_counts.contains((*listed)[1].id));
    acquired = {};

    // Retiring while held elsewhere: set aside every pass; once let go: removed, then reopened.
    retire_cached_channel(state.channel_cache, (*listed)[1].id);
    auto holder = state.channel_cache.at((*listed)[1].id).channel;
    for (int i = 0; i < 2; ++i) {
        acquired = quilmet::testing::run_awaitable(acquire_node_channels(state, *listed));
        EXPECT_EQ(acquired.retiring, std::vector<std::string>{(*listed)[1].id});
        EXPECT_EQ(acquired.jobs.size(), 2U);
        acquired = {};
    }
    holder.reset();
    acquired = quilmet::testing::run_awaitable(acquire_node_channels(state, *listed));
    EXPECT_EQ(acquired.retiring.size(), 1U);
    EXPECT_FALSE(state.channel_cache.contains((*listed)[1].id));
    acquired = {};
    acquired = quilmet::testing::run_awaitable(acquire_node_channels(state, *listed));
    EXPECT_TRUE(acquired.retiring.empty());
    EXPECT_EQ(acquired.jobs.size(), 3U);
    EXPECT_EQ(opens, 4);
    // A fresh open resets the per-kind counts, not the total.
    EXPECT_EQ(state.ledger.failure_counts.at((*listed)[1].id), (NodeFailureCounts{0, 0, 3}));

    // Gone from the enumeration and unplugged: nothing of the node stays.
    acquired = {};
    state.node_cache_keys[(*listed)[2].id] = {};
    state.ledger.last_good[(*listed)[2].id] = {};
    env.hid->detach(nodes[2].registry_entry_id);
    const auto& unplugged = state.channel_cache.at((*listed)[2].id).channel->transport();
    for (int i = 0; i < 5000 && unplugged->is_connected(); ++i)
        std::this_thread::sleep_for(1ms);  // the reader sees it
    ASSERT_FALSE(unplugged->is_connected());
    acquired = quilmet::testing::run_awaitable(acquire_node_channels(state, {(*listed)[0], (*listed)[1]}));
    EXPECT_EQ(acquired.jobs.size(), 2U);
    EXPECT_FALSE(state.channel_cache.contains((*listed)[2].id));
    EXPECT_FALSE(state.node_cache_keys.contains((*listed)[2].id));
    EXPECT_FALSE(state.ledger.last_good.contains((*listed)[2].id));
}

// Unplugged and plugged back between two passes while something still holds its channel (a
// capture session, a write): the node gets a fresh channel and its routes lead to it, whether
// its old entry was still active or already retiring.
TEST_F(ProbePassTest, ANodePluggedBackGetsAFreshChannelWhateverStillHoldsTheOldOne) {
    attach(mixed_inventory());
    auto first = pass();
    ASSERT_TRUE(first);
    const std::string receiver = node_key(0);
    const auto route_channel = [&] {
        for (const auto& e : state.route_table->entries())
            if (e.node_key == receiver) return e.channel;
        return testing::Channel{};
    };
    for (const bool retired : {false, true}) {
        SCOPED_TRACE(retired ? "retiring" : "active");
        const testing::Channel held = state.channel_cache.at(receiver).channel;
        ASSERT_EQ(route_channel(), held);
        if (retired) retire_cached_channel(state.channel_cache, receiver);
        ASSERT_TRUE(hardware.unplug(nodes[0].registry_entry_id));
        for (int i = 0; i < 5000 && held->transport()->is_connected(); ++i)
            std::this_thread::sleep_for(1ms);  // the reader sees it
        ASSERT_FALSE(held->transport()->is_connected());
        ASSERT_TRUE(hardware.plug_in(nodes[0].registry_entry_id));

        const int opens_before = opens;
        LogCapture logs;
        auto back = pass();
        ASSERT_TRUE(back);
        // The node plugged back is listed last now.
        EXPECT_TRUE(std::is_permutation(back->begin(), back->end(), first->begin(), first->end()));
        EXPECT_TRUE(state.replugged);
        EXPECT_EQ(opens, opens_before + 1);
        EXPECT_TRUE(logs.find("node still retiring — waiting for its channel's remaining users to drop").empty());
        const auto& entry = state.channel_cache.at(receiver);
        EXPECT_EQ(entry.state, ChannelState::Active);
        EXPECT_NE(entry.channel, held);
        EXPECT_TRUE(entry.channel->transport()->is_connected());
        EXPECT_EQ(route_channel(), entry.channel);
    }
    // Found as it was: reused, and nothing was plugged back.
    const int opens_before = opens;
    ASSERT_TRUE(pass());
    EXPECT_FALSE(state.replugged);
    EXPECT_EQ(opens, opens_before);
}

// A node that leaves the bus while it is probed asks for another pass soon, which reopens it
// once it is back.
TEST_F(ProbePassTest, ANodeLeavingTheBusDuringItsProbeRequestsARepair) {
    attach("[[direct]]\nproduct_id = 0xB034\n[direct.device]\nprofile = \"mouse\"\n");
    ASSERT_TRUE(pass());
    ASSERT_FALSE(state.repair_pending);
    const auto id = nodes[0].registry_entry_id;
    env.hid->hold_writes(id);
    auto result = pass_beside([&] {
        env.hid->wait_for_held_writes(id, 1);
        hardware.unplug(id);
    });
    ASSERT_TRUE(result);
    EXPECT_TRUE(state.repair_pending);
    ASSERT_TRUE(hardware.plug_in(id));
    ASSERT_TRUE(pass());
    EXPECT_TRUE(state.replugged);
    EXPECT_FALSE(state.repair_pending);
}

}  // namespace
}  // namespace quilmet::device
