// The main user journeys through the real agent binary: its socket, files, locks and processes,
// with simulated devices behind the platform layer, driven over RPC and the control channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "e2e_support.hpp"

namespace quilmet::e2e {
namespace {

namespace rq = ipc::request;
namespace rs = ipc::response;
using core::hid::DeviceRoute;
using namespace std::chrono_literals;

// Replaces config.toml in one step: the text goes to a second file in the same directory, which is
// then renamed over the target, so an agent reading at that moment finds either the old text or
// the new one, never half of it.
void write_config(const testing::AgentProcess& agent, const std::string& text) {
    std::filesystem::create_directories(agent.config_dir());
    const auto target = agent.config_dir() / "config.toml";
    const auto temporary = agent.config_dir() / "config.toml.new";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the rename. A named stream still open there could leave text unwritten.
    std::ofstream(temporary) << text;
    std::filesystem::rename(temporary, target);
}

// Asks for the version twice, first as raw bytes and then through the typed client, so that a
// change made alike to the client's encoder and decoder still shows. It needs only a started
// agent, not an armed one.
TEST(Journey, ProtocolVersionByteForByteOnTheWire) {
    testing::AgentProcess agent(agent_options());
    ASSERT_TRUE(agent.start());
    // Request id 1 with a ten-second deadline, not sampled; the answer: id 1, Ok, method 0, 35.
    const auto request = testing::bytes_from_hex(
        "00 00 00 17 00 0a 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 01 00");
    // The first four bytes are a big-endian count of those that follow: 4 here, hence 8 to read,
    // and 0x17 = 23 in the request. The last byte, 0x23, is the 35 that the typed call must also
    // give.
    EXPECT_EQ(testing::hex_bytes(agent.exchange_raw(request, 8)), "00 00 00 04 01 00 00 23");
    auto version = agent.call(rq::ProtocolVersion{});
    ASSERT_NE(answer_of<rs::ProtocolVersion>(version), nullptr);
    EXPECT_EQ(answer_of<rs::ProtocolVersion>(version)->version, 35u);
    expect_clean_exit(agent);
}

// Checks each of the agent's descriptive answers against the default device set. start_armed has
// already waited for the hook and a probed inventory, so each call is made once, without polling.
TEST(Journey, StatusAndInventory) {
    testing::AgentProcess agent(agent_options());
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));

    auto status = agent.call(rq::Status{});
    ASSERT_NE(answer_of<rs::Status>(status), nullptr);
    // A reference into `status`, as `receivers` and `standalone` below are into their own results:
    // each result must stay alive and unassigned while its reference is in use.
    const auto& s = answer_of<rs::Status>(status)->status;
    EXPECT_TRUE(s.input_hook_installed);
    EXPECT_TRUE(s.accessibility_granted);
    EXPECT_TRUE(s.input_monitoring_granted);
    EXPECT_EQ(s.inventory_state, ipc::InventoryState::Probed);
    EXPECT_EQ(s.protocol_version, 35u);

    auto inventory = agent.call(rq::Inventory{});
    ASSERT_NE(answer_of<rs::Inventory>(inventory), nullptr);
    const auto& receivers = answer_of<rs::Inventory>(inventory)->receivers;
    auto bolt = std::find_if(receivers.begin(), receivers.end(),
                             [](const auto& r) { return r.receiver_uid == kBoltUid; });
    ASSERT_NE(bolt, receivers.end());
    std::vector<std::uint8_t> slots;
    for (const auto& d : bolt->devices) slots.push_back(d.slot);
    // Sorted so that the check rests on which slots are taken and not on the order in which the
    // agent lists them.
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<std::uint8_t>{1, 2}));
    // The Bluetooth mouse, in a receiver's shape with its one device at 0xFF.
    EXPECT_TRUE(std::any_of(receivers.begin(), receivers.end(), [](const auto& r) {
        // The size is tested before devices[0] is read, so a receiver with no devices is passed
        // over and not indexed.
        return r.usb_ids.product_id == 0xB034 && r.devices.size() == 1 && r.devices[0].slot == 0xFF;
    }));

    auto snapshot = agent.call(rq::Snapshot{});
    ASSERT_NE(answer_of<rs::Snapshot>(snapshot), nullptr);
    const auto& standalone = answer_of<rs::Snapshot>(snapshot)->snapshot.standalone;
    EXPECT_TRUE(std::any_of(standalone.begin(), standalone.end(),
                            [](const auto& d) { return d.node.product_id == 0xC900; }));

    auto first = agent.call(rq::Identity{});
    auto second = agent.call(rq::Identity{});
    ASSERT_NE(answer_of<rs::Identity>(first), nullptr);
    ASSERT_NE(answer_of<rs::Identity>(second), nullptr);
    EXPECT_EQ(answer_of<rs::Identity>(first)->identity, answer_of<rs::Identity>(second)->identity);
    // Two equal identities could both be unset ones, so the run id must also differ from zero.
    EXPECT_NE(answer_of<rs::Identity>(first)->identity.run_id, 0u);
    expect_clean_exit(agent);
}

// Follows a setting from the RPC call to the simulated hardware: the answer must report success,
// and the node's own request log must show the bytes that arrived. It does so for the mouse and
// the light, then checks that sleep makes the mouse unreachable and wake brings it back.
TEST(Journey, ASettingReachesTheDevice) {
    testing::AgentProcess agent(agent_options());
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto receiver = node_id(agent, "receiver", "c548");
    // The index is asked of the simulated device, so the log patterns hold wherever the device set
    // places the feature. It comes as two hex digits, ready to be put into a pattern.
    const auto dpi_index = feature_index(agent, receiver, 1, 0x2201);

    auto set = agent.call(rq::SetDpi{kBoltMouse, 1600});
    ASSERT_NE(answer_of<rs::SetDpi>(set), nullptr);
    EXPECT_TRUE(answer_of<rs::SetDpi>(set)->result)
        << fmt::format("{}", answer_of<rs::SetDpi>(set)->result.error());
    auto read = agent.call(rq::ReadDpi{kBoltMouse});
    ASSERT_NE(answer_of<rs::ReadDpi>(read), nullptr);
    ASSERT_TRUE(answer_of<rs::ReadDpi>(read)->result);
    EXPECT_EQ(answer_of<rs::ReadDpi>(read)->result->dpi, 1600u);
    // The write: 0x2201 function 3 (setSensorDpi) with sensor 0 and 1600 big-endian.
    EXPECT_TRUE(request_logged(agent, receiver, fmt::format("01 {} 3? 00 06 40", dpi_index)));

    // The light: its route from the snapshot, its 20-byte report in its node's log.
    auto snapshot = agent.call(rq::Snapshot{});
    ASSERT_NE(answer_of<rs::Snapshot>(snapshot), nullptr);
    const auto& standalone = answer_of<rs::Snapshot>(snapshot)->snapshot.standalone;
    auto light = std::find_if(standalone.begin(), standalone.end(),
                              [](const auto& d) { return d.node.product_id == 0xC900; });
    ASSERT_NE(light, standalone.end());
    // The route is made from the node fields the agent itself reported, so the call below also
    // shows that a snapshot holds enough to address the device.
    const DeviceRoute light_route =
        DeviceRoute::RawHid{light->node.vendor_id, light->node.product_id, light->node.usage_page,
                            light->node.usage_id, light->node.identity};
    auto on =
        agent.call(rq::SetLight{light_route, core::hid::LightCommand{core::hid::LightCommand::Power{true}}});
    ASSERT_NE(answer_of<rs::SetLight>(on), nullptr);
    EXPECT_TRUE(answer_of<rs::SetLight>(on)->result);
    const auto light_node = node_id(agent, "light", "c900");
    const auto light_writes = agent.control().send(fmt::format("requests {}", light_node)).lines;
    ASSERT_FALSE(light_writes.empty());
    // The log writes each byte as two hex digits with a space between bytes, so 20 bytes take 20 *
    // 3 - 1 = 59 characters. The check above for an empty log must come first, as back() needs an
    // element.
    EXPECT_EQ(light_writes.back().size(), 20u * 3 - 1);
    EXPECT_EQ(agent.control().send(fmt::format("light {}", light_node)).lines,
              (std::vector<std::string>{"on=true brightness=- temperature=- applied=1 ignored=0"}));

    // Asleep, devices are out of reach; awake, the same call works again.
    ASSERT_TRUE(agent.control().send("sleep").ok);
    // The call is repeated because the agent may take a moment to notice the sleep, and an attempt
    // before that can still succeed. Repeating is harmless, since each attempt sets the same 800.
    // Only DeviceNotFound ends the wait early; other errors are asked again.
    auto asleep = agent.call_until(rq::SetDpi{kBoltMouse, 800}, [](const ipc::AgentResponse& r) {
        const auto* a = r.get_if<rs::SetDpi>();
        return a != nullptr && !a->result &&
               std::holds_alternative<core::CoreError::DeviceNotFound>(a->result.error().value);
    });
    ASSERT_NE(answer_of<rs::SetDpi>(asleep), nullptr);
    EXPECT_FALSE(answer_of<rs::SetDpi>(asleep)->result);
    ASSERT_TRUE(agent.control().send("wake").ok);
    // The same repetition for waking: errors are expected until the mouse can be reached again,
    // and the first success ends the wait.
    auto awake = agent.call_until(rq::SetDpi{kBoltMouse, 800}, [](const ipc::AgentResponse& r) {
        const auto* a = r.get_if<rs::SetDpi>();
        return a != nullptr && a->result.has_value();
    });
    ASSERT_NE(answer_of<rs::SetDpi>(awake), nullptr);
    EXPECT_TRUE(answer_of<rs::SetDpi>(awake)->result);
    expect_clean_exit(agent);
}

// Reloads a good configuration and then a broken one in the same running agent. The good one must
// reach the mouse as device writes; the broken one must be refused with an error and leave the
// good one in force.
TEST(Journey, ConfigurationReload) {
    testing::AgentProcess agent(agent_options());
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto receiver = node_id(agent, "receiver", "c548");
    const auto wheel_index = feature_index(agent, receiver, 1, 0x2121);
    const auto reprog = feature_index(agent, receiver, 1, 0x1B04);
    // Arming may already have written to the mouse. With the log emptied here, the requests
    // matched below can only have come later.
    ASSERT_EQ(agent.control().send(fmt::format("clear-requests {}", receiver)).ok, true);

    const auto marker = agent.dir() / "reloaded";
    // Doubled braces come out of fmt::format as single ones, giving an inline table. The three
    // arguments are the device key for each of the two table headers and then the marker path, a
    // file that exists only once the binding has run.
    write_config(agent, config_text(fmt::format(R"(
[devices."{}"]
dpi_presets = [800, 1600, 3200]
invert_scroll = true

[devices."{}".bindings]
Forward = {{ RunShellCommand = "touch '{}'" }}
)",
                                                kMouseKey, kMouseKey, marker.string())));
    auto ok = agent.call(rq::ReloadConfig{});
    ASSERT_NE(answer_of<rs::ReloadConfig>(ok), nullptr);
    EXPECT_TRUE(answer_of<rs::ReloadConfig>(ok)->result);
    // The wheel's mode write (0x2121 function 2) reaches the mouse.
    EXPECT_TRUE(wait_request(agent, receiver, fmt::format("01 {} 2?", wheel_index)));
    // And the binding's control is diverted (setCidReporting for 0x0056).
    ASSERT_TRUE(wait_request(agent, receiver, fmt::format("01 {} 3? 00 56", reprog)));

    // A table header without its closing bracket, which is not valid TOML. The good file is now
    // gone from the disk, so what still works afterwards comes from the configuration the agent
    // holds in memory.
    write_config(agent, "[devices\n");
    auto bad = agent.call(rq::ReloadConfig{});
    ASSERT_NE(answer_of<rs::ReloadConfig>(bad), nullptr);
    ASSERT_FALSE(answer_of<rs::ReloadConfig>(bad)->result);
    EXPECT_NE(answer_of<rs::ReloadConfig>(bad)->result.error().find("TOML parse error"), std::string::npos)
        << answer_of<rs::ReloadConfig>(bad)->result.error();
    EXPECT_TRUE(agent.wait_for_output(" WARN "));
    // The configuration before it still applies: its binding still runs.
    ASSERT_TRUE(agent.control().send(fmt::format("press {} 1 0x0056", receiver)).ok);
    ASSERT_TRUE(agent.control().send(fmt::format("release {} 1 0x0056", receiver)).ok);
    // Nothing pressed Forward before the refused reload, so the marker can only come from a press
    // handled after it.
    EXPECT_TRUE(file_appears(marker));
    expect_clean_exit(agent);
}

struct ButtonCase {
    // Also the last part of the test's name, so it may hold only letters, digits and underscores,
    // and must differ between cases.
    const char* name;
    std::string binding;  // the action, in config.toml's words
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const ButtonCase& c, std::ostream* os) {
    *os << c.name;
}

class DivertedButton : public ::testing::TestWithParam<ButtonCase> {};

// Binds Back in the starting configuration, waits until the mouse has been told to divert the
// control, presses and releases it once, and looks for the effect of the action: a file for the
// shell command, a posted key event for the shortcut.
TEST_P(DivertedButton, PressingTheControlRunsItsAction) {
    const auto marker_name = std::string("pressed");
    testing::AgentOptions options = agent_options();
    // Declared before the agent and so destroyed after it: the directory outlasts the process
    // whose action writes there. It must exist this early because its path goes into the
    // configuration the agent starts with.
    testing::TempDir scratch("quilmet-e2e-button");
    const auto marker = scratch.path() / marker_name;
    std::string action = GetParam().binding;
    // The 8 is the length of "{marker}". An action without the placeholder is left as it is. The
    // action is later passed to fmt::format as an argument, so its own braces are not read as
    // fields.
    if (const auto at = action.find("{marker}"); at != std::string::npos)
        action.replace(at, 8, marker.string());
    options.config_toml =
        config_text(fmt::format("[devices.\"{}\".bindings]\nBack = {}\n", kMouseKey, action));
    testing::AgentProcess agent(options);
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto receiver = node_id(agent, "receiver", "c548");
    const auto reprog = feature_index(agent, receiver, 1, 0x1B04);
    // The control is diverted (setCidReporting, function 3, for 0x0053).
    ASSERT_TRUE(wait_request(agent, receiver, fmt::format("01 {} 3? 00 53", reprog)));
    // Empties the list of posted events, so that a matching key event found below belongs to this
    // press.
    ASSERT_TRUE(agent.control().send("clear-posted").ok);

    auto pressed = agent.control().send(fmt::format("press {} 1 0x0053", receiver));
    ASSERT_TRUE(pressed.ok);
    EXPECT_EQ(pressed.status, "sent");
    ASSERT_TRUE(agent.control().send(fmt::format("release {} 1 0x0053", receiver)).ok);

    if (GetParam().binding.find("RunShellCommand") != std::string::npos) {
        EXPECT_TRUE(file_appears(marker));
    } else {
        // Cmd+Shift+K: key code 40 down with both modifiers among the posted events.
        const auto posted = [&] {
            const auto lines = agent.control().send("posted").lines;
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                // The flags are the sum of the macOS masks for Command, 0x100000, and Shift,
                // 0x020000. A key-up event, or a key-down with just one of the two, does not
                // match.
                return line.find(" key=40 down=1") != std::string::npos &&
                       line.find("flags=0x120000") != std::string::npos;
            });
        };
        EXPECT_TRUE(poll_until(posted, 10s));
    }
    expect_clean_exit(agent);
}

INSTANTIATE_TEST_SUITE_P(
    Journey, DivertedButton,
    ::testing::Values(ButtonCase{"RunShellCommand", "{ RunShellCommand = \"touch '{marker}'\" }"},
                      ButtonCase{"CustomShortcut", "{ CustomShortcut = \"cmd+shift+k\" }"}),
    [](const auto& info) { return std::string(info.param.name); });

// A diverted control whose action names its device: the action finds the device the press came
// from by its configuration key.
testing::AgentOptions options_with_back_bound_to(std::string_view action, std::string_view more = {}) {
    testing::AgentOptions options = agent_options();
    // `more` holds keys of the device's own table and has to stand before the bindings header,
    // since in TOML a key belongs to the last header above it. The action is put in quotes, so it
    // must be a plain name and not an inline table.
    options.config_toml = config_text(fmt::format("[devices.\"{}\"]\n{}\n[devices.\"{}\".bindings]\nBack = \"{}\"\n",
                                                  kMouseKey, more, kMouseKey, action));
    return options;
}

// Presses and releases Back once the log shows the divert request. The log is not emptied here, so
// on a later attempt the old request satisfies the wait at once. A failed ASSERT leaves only this
// function, so callers must check for a fatal failure themselves.
void press_back_once_diverted(testing::AgentProcess& agent) {
    const auto receiver = node_id(agent, "receiver", "c548");
    const auto reprog = feature_index(agent, receiver, 1, 0x1B04);
    ASSERT_TRUE(wait_request(agent, receiver, fmt::format("01 {} 3? 00 53", reprog)));
    ASSERT_TRUE(agent.control().send(fmt::format("press {} 1 0x0053", receiver)).ok);
    ASSERT_TRUE(agent.control().send(fmt::format("release {} 1 0x0053", receiver)).ok);
}

// A press that comes before the control's capture session is ready is lost, not queued, as on a
// real device; the divert request in the log does not yet mean the session reads presses. Presses
// Back until `landed` (which waits with a bound of its own) sees its effect.
bool press_back_until(testing::AgentProcess& agent, const std::function<bool()>& landed, int attempts = 3) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        press_back_once_diverted(agent);
        // Without this check a failed assertion in the helper would not stop the loop, and
        // `landed` would wait out its bound for a press that was never sent.
        if (::testing::Test::HasFatalFailure()) return false;
        if (landed()) return true;
    }
    return false;
}

// Asks once, without retrying. A failed call, an answer of another kind and a device error all
// give nullopt, so the caller must check before using the value.
std::optional<std::uint16_t> read_mouse_dpi(testing::AgentProcess& agent) {
    auto read = agent.call(rq::ReadDpi{kBoltMouse});
    const auto* answer = answer_of<rs::ReadDpi>(read);
    if (answer == nullptr || !answer->result) return std::nullopt;
    return answer->result->dpi;
}

// The presets the DPI-cycle journeys bind, and whether a read_dpi answer is on one of them.
const std::vector<std::uint16_t> kPresets{800, 1600, 3200};

// Serves both as the condition of call_until and as the check of what it returned, since the wait
// can also end at its bound with an answer that does not fit. Errors and other kinds of answer
// count as not on a preset.
bool dpi_on_a_preset(const ipc::AgentResponse& response) {
    const auto* a = response.get_if<rs::ReadDpi>();
    return a != nullptr && a->result && std::count(kPresets.begin(), kPresets.end(), a->result->dpi) > 0;
}

testing::AgentOptions options_cycling_dpi_presets() {
    // The list must stay equal to kPresets, which dpi_on_a_preset compares with.
    return options_with_back_bound_to("CycleDpiPresets", "dpi_presets = [800, 1600, 3200]");
}

// Presses Back until the mouse's DPI is on a preset.
bool press_back_onto_a_preset(testing::AgentProcess& agent) {
    return press_back_until(agent, [&] {
        auto after = agent.call_until(rq::ReadDpi{kBoltMouse}, dpi_on_a_preset, 5s);
        return after && dpi_on_a_preset(*after);
    });
}

TEST(Journey, ABackBoundToCycleDpiPresetsMovesThatMouseToAPreset) {
    testing::AgentProcess agent(options_cycling_dpi_presets());
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto before = read_mouse_dpi(agent);
    ASSERT_TRUE(before);
    // Were the mouse already on a preset, the condition waited for below would hold without any
    // press and the test would prove nothing.
    ASSERT_EQ(std::count(kPresets.begin(), kPresets.end(), *before), 0) << "the mouse starts on a preset";

    EXPECT_TRUE(press_back_onto_a_preset(agent)) << "DPI stayed at " << *before;
    EXPECT_EQ(agent.output().find("no DPI presets configured for active device"), std::string::npos);
    expect_clean_exit(agent);
}

// The same binding goes on cycling once the mouse's receiver is unplugged and plugged back.
TEST(Journey, ABackBoundToCycleDpiPresetsStillCyclesAfterItsReceiverIsPluggedBack) {
    testing::AgentProcess agent(options_cycling_dpi_presets());
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto receiver = node_id(agent, "receiver", "c548");
    // Shows that the binding works before the replug, so a failure further down points to the
    // replug and not to the binding.
    ASSERT_TRUE(press_back_onto_a_preset(agent)) << "the first press moved no DPI";

    // Cleared first, so that the press below waits for the control to be diverted anew.
    ASSERT_TRUE(agent.control().send(fmt::format("clear-requests {}", receiver)).ok);
    ASSERT_TRUE(agent.control().send(fmt::format("unplug {}", receiver)).ok);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(agent.control().send(fmt::format("plug {}", receiver)).ok);
    auto answers = [](const ipc::AgentResponse& r) {
        const auto* a = r.get_if<rs::ReadDpi>();
        return a != nullptr && a->result.has_value();
    };
    // The receiver keeps its node id through unplug and plug, but the agent has to find the mouse
    // again, so the read is repeated until it gives a value.
    auto back = agent.call_until(rq::ReadDpi{kBoltMouse}, answers, 20s);
    ASSERT_TRUE(back && answers(*back)) << "the mouse does not answer after the replug";
    const auto before = answer_of<rs::ReadDpi>(back)->result->dpi;

    // Being on a preset is not enough here, as the first press already put the mouse on one: from
    // 800, say, only 1600 or 3200 counts. dpi_on_a_preset must be evaluated first, because it
    // establishes that `a` and its result can be dereferenced.
    auto moved = [&](const ipc::AgentResponse& r) {
        const auto* a = r.get_if<rs::ReadDpi>();
        return dpi_on_a_preset(r) && a->result->dpi != before;
    };
    EXPECT_TRUE(press_back_until(agent, [&] {
        auto after = agent.call_until(rq::ReadDpi{kBoltMouse}, moved, 5s);
        return after && moved(*after);
    })) << "DPI stayed at " << before << " after the replug";
    expect_clean_exit(agent);
}

TEST(Journey, ABackBoundToShowActionsRingOpensTheRing) {
    testing::AgentProcess agent(options_with_back_bound_to("ShowActionsRing"));
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    // A generation it cannot have: the answer comes at once.
    auto observed = agent.call(rq::ObserveActionRing{~std::uint64_t{0}});
    ASSERT_NE(answer_of<rs::ObserveActionRing>(observed), nullptr);
    // The generation from before the press; the calls below pass it on, so that they ask for what
    // has changed since.
    const auto seen = answer_of<rs::ObserveActionRing>(observed)->generation;
    ASSERT_FALSE(answer_of<rs::ObserveActionRing>(observed)->ring) << "a ring is open before the press";

    auto opened = [](const ipc::AgentResponse& r) {
        const auto* a = r.get_if<rs::ObserveActionRing>();
        return a != nullptr && a->ring.has_value();
    };
    // Kept outside the lambda because the ring is examined after the loop. Each attempt overwrites
    // it; in the lambda, `*ring` is the call's result, tested for success, and `**ring` is the
    // response inside it.
    std::optional<ipc::CallResult> ring;
    ASSERT_TRUE(press_back_until(agent, [&] {
        ring = agent.call_until(rq::ObserveActionRing{seen}, opened, 5s);
        return *ring && opened(**ring);
    })) << "no ring opened";
    EXPECT_FALSE(answer_of<rs::ObserveActionRing>(*ring)->ring->slots.empty());
    expect_clean_exit(agent);
}

// Takes a new device through the whole exchange in its required order: start, discovery, pairing
// by address, passkey, paired, and then removal. Each step waits for the event before it, and the
// inventory must gain slot 3 and lose it again.
TEST(Journey, PairingANewDevice) {
    testing::AgentProcess agent(agent_options("bolt_pairing_devices.toml"));
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto receiver = node_id(agent, "receiver", "c548");

    auto started = agent.call(rq::StartPairing{ipc::PairingSelector{std::string(kBoltUid)}});
    ASSERT_NE(answer_of<rs::StartPairing>(started), nullptr);
    ASSERT_TRUE(answer_of<rs::StartPairing>(started)->result);

    auto discovered = next_pairing_event<ipc::PairingEvent::Discovered>(agent);
    ASSERT_TRUE(discovered);
    // A reference into `discovered`; its address is what the pairing request below needs.
    const auto& device = std::get<ipc::PairingEvent::Discovered>(discovered->value).device;
    EXPECT_EQ(device.name, "Sim Travel");
    EXPECT_EQ(device.address, (ipc::DeviceAddress{0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x01}));

    auto pair = agent.call(rq::PairDevice{device.address});
    ASSERT_NE(answer_of<rs::PairDevice>(pair), nullptr);
    ASSERT_TRUE(answer_of<rs::PairDevice>(pair)->result);
    auto prompt = next_pairing_event<ipc::PairingEvent::Passkey>(agent);
    ASSERT_TRUE(prompt);
    // The passkey is entered on the simulated side, through the receiver's node, and only once the
    // agent has reported the prompt.
    ASSERT_TRUE(agent.control().send(fmt::format("passkey {} 123456", receiver)).ok);
    auto paired = next_pairing_event<ipc::PairingEvent::Paired>(agent);
    ASSERT_TRUE(paired);
    EXPECT_EQ(std::get<ipc::PairingEvent::Paired>(paired->value).slot, 3);

    auto has_slot = [](std::uint8_t slot) {
        // The inner lambda copies the slot, because it is used after has_slot has returned and its
        // parameter is gone.
        return [slot](const ipc::AgentResponse& r) { return lists_slot(r, slot); };
    };
    auto after = agent.call_until(rq::Inventory{}, has_slot(3));
    ASSERT_TRUE(after && has_slot(3)(*after));

    auto unpaired = agent.call(rq::UnpairDevice{DeviceRoute::Bolt{kBoltUid, 3}});
    ASSERT_NE(answer_of<rs::UnpairDevice>(unpaired), nullptr);
    EXPECT_TRUE(answer_of<rs::UnpairDevice>(unpaired)->result);
    auto gone =
        agent.call_until(rq::Inventory{}, [&](const ipc::AgentResponse& r) { return !has_slot(3)(r); });
    ASSERT_TRUE(gone && !has_slot(3)(*gone));
    expect_clean_exit(agent);
}

TEST(Journey, SigtermWhileArmedExitsCleanlyAndClearsTheArmedSessionRecord) {
    testing::AgentProcess agent(agent_options());
    ASSERT_TRUE(agent.start());
    // The record lies beside the agent's socket. Its appearance serves as the sign of arming here,
    // so that the stop can follow as soon as the agent has armed.
    const auto record = agent.socket_path().parent_path() / "armed-session";
    ASSERT_TRUE(file_appears(record)) << "the agent did not arm";
    // The teardown is bounded at 3 s; the fixture's bound only keeps a hang from stalling the suite.
    expect_clean_exit(agent, 5s);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(Journey, SigtermReleasesTheInputHookAndRestoresDivertedControls) {
    auto options = agent_options();
    options.config_toml =
        config_text(fmt::format("[devices.\"{}\".bindings]\nBack = \"MissionControl\"\n", kMouseKey));
    testing::AgentProcess agent(options);
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto receiver = node_id(agent, "receiver", "c548");
    const auto reprog = feature_index(agent, receiver, 1, 0x1B04);
    // Waits until the control really is diverted; stopped earlier, the agent would have nothing to
    // give back.
    ASSERT_TRUE(wait_request(agent, receiver, fmt::format("01 {} 3? 00 53", reprog)));
    expect_clean_exit(agent, 5s);
    // The simulated devices live in the agent's process and go with it, so the give-back is read
    // from the agent's own lines: the mouse's capture ends, without a failed restore, before the
    // hook is released and the process exits.
    const std::string out = agent.output();
    const auto stopped = out.find("capture stopped index=1");
    const auto exiting = out.find("releasing the input hook and exiting");
    // Both must be found before they are compared: npos is the largest value, so with the exit
    // line absent `stopped < exiting` would hold all the same.
    ASSERT_NE(stopped, std::string::npos);
    ASSERT_NE(exiting, std::string::npos);
    EXPECT_LT(stopped, exiting);
    EXPECT_EQ(out.find("failed to restore control mapping"), std::string::npos);
}

TEST(Journey, ASecondAgentLeavesTheFirstRunning) {
    testing::AgentProcess first(agent_options());
    ASSERT_TRUE(first.start());
    auto options = agent_options();
    // The same directory as the first agent, so that the second comes upon the one already running
    // there.
    options.share_directory = first.dir();
    options.control_channel = false;
    testing::AgentProcess second(options);
    // Only spawned, since this agent is expected to end by itself; wait_exit then collects its
    // status, which must be a success even though it did no work.
    ASSERT_TRUE(second.spawn());
    auto status = second.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << fmt::format("{}", *status);
    EXPECT_NE(second.output().find("another quilmet-agent is already running — exiting"), std::string::npos);
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(first.call(rq::ProtocolVersion{}));
    expect_clean_exit(first);
}

TEST(Journey, WithoutLaunchAtLoginTheAgentStaysDormantUntilTheAppDeclaresItself) {
    auto options = agent_options();
    options.config_toml = config_text("[app_settings]\nlaunch_at_login = false\n");
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    // This line has to be seen before the record is looked for. Checked sooner, the file could be
    // absent merely because the agent had not yet decided whether to arm.
    EXPECT_TRUE(agent.wait_for_output("launch_at_login is off — dormant until a client demands arming"));
    const auto record = agent.socket_path().parent_path() / "armed-session";
    EXPECT_FALSE(std::filesystem::exists(record));

    // Declaring a GUI client is the demand that ends the dormancy; the record that was absent
    // above must now appear.
    ASSERT_TRUE(agent.call(rq::DeclareClient{ipc::ClientKind::Gui}));
    EXPECT_TRUE(agent.wait_for_output("GUI connected — arming"));
    EXPECT_TRUE(file_appears(record));
    expect_clean_exit(agent);
}

}  // namespace
}  // namespace quilmet::e2e
