/*
 * Runs the probe that fits one node and turns its answer into a NodeProbeOutput. The product id
 * picks the time budget, while the channel's event subscription picks the probe: Bolt, Unifying or
 * direct. For receivers the host lock is taken first and handed to the probe. The probe is only
 * built at that point and starts when `within` awaits it, so waiting for the lock does not use up
 * its budget.
 */
#include <array>
#include <utility>

#include "probe/concurrent.hpp"
#include "quilmet/device/inventory/pass.hpp"
#include "quilmet/device/inventory/probe/bolt.hpp"
#include "quilmet/device/inventory/probe/direct.hpp"
#include "quilmet/device/inventory/probe/unifying.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

constexpr std::uint16_t kFirstReceiverProduct = 0xC52B;

// Index 0 is 0xC52B and index 34 is 0xC54D. An id beyond that needs a larger array; the table is
// built at compile time, so an index outside it does not compile.
constexpr std::array<bool, 35> kKnownReceiverProducts = [] {
    std::array<bool, 35> table{};
    for (std::uint16_t id : {0xC52B, 0xC532, 0xC534, 0xC537, 0xC539, 0xC53A, 0xC53F, 0xC541, 0xC547, 0xC548, 0xC54D})
        table[id - kFirstReceiverProduct] = true;
    return table;
}();

// Probed with everything found, probed short of the pairing count, no count, no arrivals.
NodeProbeResult from_unifying(UnifyingProbeResult result) {
    NodeProbeResult out;
    if (const auto* probed = result.outcome.get_if<UnifyingProbeOutcome::Probed>()) {
        // Updates are passed on only for a probed receiver; the other outcomes leave the cache
        // alone.
        out.cache_updates = std::move(result.cache_updates);
        out.live = probed->receiver;
        // A receiver short of its pairing count is still passed on as live, with the weaker
        // Succeeded.
        out.outcome = probed->complete ? NodeOutcome::Complete : NodeOutcome::Succeeded;
    } else if (result.outcome.get_if<UnifyingProbeOutcome::PairingCountUnavailable>() != nullptr) {
        out.outcome = NodeOutcome::ProbeFailed;
    } else {
        out.outcome = NodeOutcome::ArrivalReplayFailed;
    }
    return out;
}

// Gives the Unifying probe the same awaitable type as the others, so one variable can hold
// whichever is chosen.
asio::awaitable<NodeProbeResult> unifying_probe(UnifyingProbeInputs inputs) {
    co_return from_unifying(co_await probe_unifying_receiver(std::move(inputs)));
}

}  // namespace

bool is_known_receiver_product(std::uint16_t product_id) {
    if (product_id < kFirstReceiverProduct) return false;
    const std::size_t index = product_id - kFirstReceiverProduct;
    // 0xC548 gives index 29, which is set; 0xC52C gives index 1, in range but not set. The size
    // test must come before the lookup.
    return index < kKnownReceiverProducts.size() && kKnownReceiverProducts[index];
}

// The cache and clock are held by reference across awaits and must outlive the coroutine.
asio::awaitable<NodeProbeOutput> probe_node(NodeProbeJob job, runtime::Instant started, const hid::ProbeCache& cache,
                                            const ProbeBudgets& budgets, const runtime::Clock& clock,
                                            HostLockPlace host_locks) {
    // Affects the budget and the log only, not which probe runs.
    const bool receiver = is_known_receiver_product(job.candidate.product_id);
    const auto timeout = receiver ? budgets.known_receiver_timeout : budgets.probe_timeout;
    // Starts as ProbeFailed, so the time-out path can return it as it stands.
    NodeProbeOutput output{job.candidate.id, job.channel, {}, std::nullopt, NodeOutcome::ProbeFailed};

    auto subscription = hidpp::subscribe_receiver_events(job.channel);
    std::optional<asio::awaitable<NodeProbeResult>> probe;
    if (subscription) {
        auto lock = co_await acquire_probe_host_lock(job.candidate, budgets, host_locks);
        if (!lock) {
            output.outcome = NodeOutcome::Skipped;
            co_return output;
        }
        if (auto* bolt = std::get_if<hidpp::ReceiverEventSubscription::Bolt>(&subscription->value)) {
            probe.emplace(probe_bolt_receiver(BoltProbeInputs{job.candidate, std::move(*bolt), job.channel, job.listener,
                                                        started, &cache, budgets, std::move(lock), &clock}));
        } else {
            // Dropped here because the Unifying probe makes its own subscription when it collects
            // arrivals.
            subscription.reset();
            probe.emplace(unifying_probe(UnifyingProbeInputs{job.channel, job.candidate.vendor_id, job.candidate.product_id,
                                                       std::move(lock), budgets, &cache, started, job.listener, &clock}));
        }
    } else {
        probe.emplace(probe_direct_device(job.candidate, job.channel, job.listener, cache, started));
    }

    auto finished = co_await detail::within(clock, timeout, std::move(*probe));
    if (!finished) {
        log::warn(kProbeTarget, "device probe timed out — treating as a failed probe",
                  {{"budget", runtime::duration_text(timeout)}, {"receiver", receiver}});
        co_return output;
    }
    output.cache_updates = std::move(finished->cache_updates);
    output.live = std::move(finished->live);
    output.outcome = finished->outcome;
    co_return output;
}

}  // namespace quilmet::device
