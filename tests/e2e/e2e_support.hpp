#pragma once
// What the end-to-end tests share: the agent binary and the device-set files of this folder,
// and small readers of the control channel's answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quilmet/testing/agent_process.hpp"

// A test whose feature has not landed in this build yet: skipped, naming what it waits for.
// QUILMET_E2E_RUN_WAITING=1 runs it all the same, to see whether the feature has come.
#define QUILMET_E2E_WAITS_FOR(what)                                       \
    if (const char* run_waiting = std::getenv("QUILMET_E2E_RUN_WAITING"); \
        run_waiting == nullptr || std::string_view(run_waiting) != "1")   \
    GTEST_SKIP() << "waits for " << what

namespace quilmet::e2e {

// The Bolt receiver of the device sets here and its mouse in slot 1.
inline constexpr const char* kBoltUid = "QMSIMBOLT0000001";
// config.toml names a device with a serial number by it.
inline constexpr const char* kMouseKey = "serial:simmouse0001";
inline const core::hid::DeviceRoute kBoltMouse = core::hid::DeviceRoute::Bolt{kBoltUid, 1};

inline std::filesystem::path device_set_file(std::string_view name) {
    return std::filesystem::path(QUILMET_E2E_DIR) / name;
}

// The agent this build made, unless QUILMET_E2E_AGENT names another build of it (the shipped
// release binary, say), which the same journeys then drive.
inline std::filesystem::path agent_binary() {
    const char* other = std::getenv("QUILMET_E2E_AGENT");
    if (other != nullptr && *other != '\0') return other;
    return QUILMET_AGENT_BINARY;
}

inline testing::AgentOptions agent_options(std::string_view device_set = "default_devices.toml") {
    testing::AgentOptions options;
    options.binary = agent_binary();
    if (!device_set.empty()) options.device_set = device_set_file(device_set);
    return options;
}

// One line of the control channel's "nodes" answer.
struct SimNodeEntry {
    std::uint64_t id = 0;
    std::string kind;  // receiver, device, light, list
    std::string product_id;
    std::string product;
};

inline std::vector<SimNodeEntry> sim_nodes(testing::ControlClient& control) {
    std::vector<SimNodeEntry> nodes;
    const auto reply = control.send("nodes");
    for (const auto& line : reply.lines) {
        SimNodeEntry n;
        char kind[32] = {};
        char product_id[16] = {};
        int consumed = 0;
        unsigned long long id = 0;
        if (std::sscanf(line.c_str(), "node %llu %31s %15s %n", &id, kind, product_id, &consumed) < 3)
            continue;
        n.id = id;
        n.kind = kind;
        n.product_id = product_id;
        n.product = line.substr(static_cast<std::size_t>(consumed));
        nodes.push_back(std::move(n));
    }
    return nodes;
}

// The first node of that kind (and product id, when given).
inline std::optional<SimNodeEntry> find_node(testing::ControlClient& control, std::string_view kind,
                                             std::string_view product_id = {}) {
    for (auto& n : sim_nodes(control)) {
        if (n.kind == kind && (product_id.empty() || n.product_id == product_id)) return n;
    }
    return std::nullopt;
}

template <class R>
const R* answer_of(const ipc::CallResult& result) {
    return result ? result->get_if<R>() : nullptr;
}

// A config.toml of the current schema with these tables.
inline std::string config_text(std::string_view tables) {
    return fmt::format("schema_version = 7\n{}", tables);
}

inline bool armed_with_inventory(const ipc::AgentResponse& response) {
    const auto* status = response.get_if<ipc::response::Status>();
    return status != nullptr && status->status.input_hook_installed &&
           status->status.inventory_state == ipc::InventoryState::Probed;
}

// Whether an inventory answer lists a device in that slot of the Bolt receiver.
inline bool lists_slot(const ipc::AgentResponse& r, std::uint8_t slot) {
    const auto* inventory = r.get_if<ipc::response::Inventory>();
    if (inventory == nullptr) return false;
    for (const auto& receiver : inventory->receivers) {
        if (receiver.receiver_uid != kBoltUid) continue;
        return std::any_of(receiver.devices.begin(), receiver.devices.end(),
                           [&](const auto& d) { return d.slot == slot; });
    }
    return false;
}

// Asks read_dpi of the device until it answers with a value, within the bound.
inline bool reads_dpi(testing::AgentProcess& agent, const core::hid::DeviceRoute& route,
                      std::chrono::milliseconds bound) {
    const auto answered = [](const ipc::AgentResponse& r) {
        const auto* read = r.get_if<ipc::response::ReadDpi>();
        return read != nullptr && read->result.has_value();
    };
    auto read = agent.call_until(ipc::request::ReadDpi{route}, answered, bound);
    return read && answered(*read);
}

// Started on the device set, connected, and armed with a probed inventory.
inline void start_armed(testing::AgentProcess& agent) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(agent.start());
    auto status = agent.call_until(ipc::request::Status{}, armed_with_inventory, 20s);
    ASSERT_TRUE(status && armed_with_inventory(*status)) << "the agent did not arm with an inventory";
}

inline std::uint64_t node_id(testing::AgentProcess& agent, std::string_view kind, std::string_view product_id = {}) {
    auto node = find_node(agent.control(), kind, product_id);
    EXPECT_TRUE(node) << "no simulated " << kind << " " << product_id;
    return node ? node->id : 0;
}

// Asks `condition` again every `interval` until it holds or `bound` has passed; whether it held.
template <class Condition>
bool poll_until(Condition condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

inline bool file_appears(const std::filesystem::path& path,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return poll_until([&] { return std::filesystem::exists(path); }, bound);
}

// A control-channel command that must be answered "ok".
inline void send_ok(testing::AgentProcess& agent, const std::string& command) {
    const auto reply = agent.control().send(command);
    ASSERT_TRUE(reply.ok) << command << ": " << reply.status;
}

// Presses and releases the control until its action has run, within the bound: its capture comes
// back at a moment the test cannot see.
inline bool press_until_ran(testing::AgentProcess& agent, std::uint64_t node, std::uint8_t device,
                            const std::filesystem::path& marker,
                            std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    using namespace std::chrono_literals;
    const auto press = [&] {
        (void)agent.control().send(fmt::format("press {} {} 0x0053", node, device));
        (void)agent.control().send(fmt::format("release {} {} 0x0053", node, device));
        return file_appears(marker, 500ms);
    };
    return poll_until(press, bound, 0ms);
}

// Asks next_pairing until it answers an event of one of those kinds (those before it are passed
// over), within the bound; that event.
template <class... Events>
std::optional<ipc::PairingEvent> next_pairing_event(testing::AgentProcess& agent,
                                                    std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto picked = [](const ipc::AgentResponse& r) {
        const auto* n = r.get_if<ipc::response::NextPairing>();
        return n != nullptr && n->event && (std::holds_alternative<Events>(n->event->value) || ...);
    };
    auto got = agent.call_until(ipc::request::NextPairing{}, picked, bound);
    if (!got || !picked(*got)) return std::nullopt;
    return answer_of<ipc::response::NextPairing>(got)->event;
}

// Whether a line of the control channel's "requests" answer matches `pattern` after its report
// id: hex bytes, "?" for any digit (the software id), e.g. "01 05 3? 00 53" (device 1, feature
// index 5, function 3, control 0x0053).
inline bool request_matches(std::string_view line, std::string_view pattern) {
    if (line.size() < 3 + pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '?' && pattern[i] != line[3 + i]) return false;
    }
    return true;
}

// Whether the node's request log has such a request.
inline bool request_logged(testing::AgentProcess& agent, std::uint64_t node, std::string_view pattern) {
    for (const auto& line : agent.control().send(fmt::format("requests {}", node)).lines) {
        if (request_matches(line, pattern)) return true;
    }
    return false;
}

// Waits with a bound for such a request to reach the node.
inline bool wait_request(testing::AgentProcess& agent, std::uint64_t node, std::string_view pattern,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return poll_until([&] { return request_logged(agent, node, pattern); }, bound);
}

// The feature's index on device `dev` of the node, as two hex digits.
inline std::string feature_index(testing::AgentProcess& agent, std::uint64_t node, std::uint8_t dev,
                                 std::uint16_t id) {
    const auto reply = agent.control().send(fmt::format("feature {} {} {:#06x}", node, dev, id));
    EXPECT_TRUE(reply.ok) << reply.status;
    return reply.status.size() > 2 ? reply.status.substr(2) : std::string("??");
}

inline void expect_clean_exit(testing::AgentProcess& agent,
                              std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto status = agent.stop(bound);
    ASSERT_TRUE(status) << "no exit within the bound";
    EXPECT_TRUE(status->success()) << fmt::format("{}", *status);
}

// The undefined-behaviour sanitizer reads a vtable through a pipe before it trusts it; with no
// descriptor to make one, it reports every type first checked meanwhile. An agent that is to run
// out of descriptors leaves its type checks out (nothing reads the setting outside a sanitizer
// build); the suppressions file goes in `dir`.
inline void without_vtable_checks(testing::AgentOptions& options, const std::filesystem::path& dir) {
    const auto suppressions = dir / "ubsan.supp";
    std::ofstream(suppressions) << "vptr:*\n";
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    options.env.emplace_back("UBSAN_OPTIONS", fmt::format("{}{}suppressions={}", ubsan ? ubsan : "",
                                                          ubsan && *ubsan ? ":" : "", suppressions.string()));
}

}  // namespace quilmet::e2e
