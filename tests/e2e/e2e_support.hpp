#pragma once
// What the end-to-end tests share: the agent binary and the device-set files of this folder,
// and small readers of the control channel's answers.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilmet/testing/agent_process.hpp"

// A test whose feature has not landed in this build yet: skipped, naming what it waits for.
// QUILMET_E2E_RUN_WAITING=1 runs it all the same, to see whether the feature has come.
#define QUILMET_E2E_WAITS_FOR(what)                                       \
    if (const char* run_waiting = std::getenv("QUILMET_E2E_RUN_WAITING"); \
        run_waiting == nullptr || std::string_view(run_waiting) != "1")   \
    GTEST_SKIP() << "waits for " << what

namespace quilmet::e2e {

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

}  // namespace quilmet::e2e
