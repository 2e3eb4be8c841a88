/*
 * Runs one inventory pass from bus enumeration to merged result. Candidates become channel jobs,
 * the jobs are probed together, and merge_node_outputs changes the ledger, routes and cache after
 * the last probe has finished, so the probes all work from the cache as the pass found it. A
 * failed enumeration returns early and leaves the state's flags and records as they were.
 */
#include "quilmet/device/inventory/pass.hpp"

#include <utility>

#include "probe/concurrent.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

asio::awaitable<Result<PassResult, hid::NodeIoError>> probe_inventory(InventoryState& state) {
    const runtime::Instant started = state.clock->now();
    const std::shared_ptr<hid::HidBackend> backend = state.backend;
    auto candidates = co_await backend->enumerate_hidpp_nodes();
    if (!candidates) co_return err(std::move(candidates).error());
    log::debug(kInventoryTarget, "HID++ candidate interfaces", {{"count", candidates->size()}});

    auto acquired = co_await acquire_node_channels(state, std::move(*candidates));
    // Assigned afresh in each pass, which clears an earlier request; the loop after the probes can
    // only raise it again.
    state.repair_pending = !acquired.open_failed.empty();
    state.replugged = acquired.replugged;

    std::vector<asio::awaitable<NodeProbeOutput>> probes;
    probes.reserve(acquired.jobs.size());
    for (auto& job : acquired.jobs) {
        probes.push_back(probe_node(std::move(job), started, state.probe_cache, state.budgets, *state.clock,
                                    state.host_locks));
    }
    acquired.jobs.clear();
    auto outputs = co_await detail::join_all(std::move(probes));
    // A node that left the bus while it was probed is looked at again soon: back by then, it
    // gets a fresh channel.
    for (const auto& output : outputs) {
        // An output may carry no channel, so its transport is looked up only when there is one.
        const auto* transport = output.channel ? output.channel->transport().get() : nullptr;
        if (transport != nullptr && !transport->is_connected()) state.repair_pending = true;
    }
    co_return merge_node_outputs(state, std::move(outputs), acquired.retiring, acquired.open_failed);
}

}  // namespace quilmet::device
