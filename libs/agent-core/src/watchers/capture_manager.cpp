/*
 * Shares one receiver lease among its users: the cache only observes it, so the lease lasts as
 * long as some caller holds it.
 */
#include "quilmet/agent-core/watchers/capture_manager.hpp"

namespace quilmet::agent_core::watchers {

std::optional<SharedReceiverLease> take_receiver_lease(const device::ReceiverAccess& access,
                                                       ReceiverLeaseCache& cache) {
    if (auto held = cache.lock()) return held;
    // A failed attempt leaves the cache unchanged, so the next call tries again.
    auto lease = device::try_acquire_receiver_access_shared(access);
    if (!lease) return std::nullopt;
    auto shared = std::make_shared<device::ReceiverAccessLease>(std::move(*lease));
    cache = shared;
    return shared;
}

}  // namespace quilmet::agent_core::watchers
