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
    state.repair_pending = !acquired.open_failed.empty();

    std::vector<asio::awaitable<NodeProbeOutput>> probes;
    probes.reserve(acquired.jobs.size());
    for (auto& job : acquired.jobs) {
        probes.push_back(probe_node(std::move(job), started, state.probe_cache, state.budgets, *state.clock,
                                    state.host_locks));
    }
    acquired.jobs.clear();
    auto outputs = co_await detail::join_all(std::move(probes));
    co_return merge_node_outputs(state, std::move(outputs), acquired.retiring, acquired.open_failed);
}

}  // namespace quilmet::device
