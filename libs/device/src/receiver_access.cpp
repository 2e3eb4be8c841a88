/*
 * Arbitrates access to receivers between shared users and exclusive ones through a semaphore: a
 * lease takes one permit, a guard takes all of them. An exclusive user first raises a claim count
 * that others can see, then waits for the permits. try_acquire_receiver_access_shared gives way to
 * such claims, while the awaiting shared call simply queues at the semaphore.
 */
#include "quilmet/device/receiver_access.hpp"

#include <exception>

#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::device {

namespace {

// Every raise must be matched by one lowering through ReceiverClaim, or the count stays up and
// shared attempts keep being refused. Returning true marks the value as changed for the watchers.
void change_claim_count(const ReceiverClaimSender& sender, ReceiverClaimKind kind, bool up) {
    auto index = static_cast<std::size_t>(kind);
    sender->send_if_modified([&](ReceiverClaimCounts& value) {
        if (up) {
            ++value.counts[index];
        } else {
            --value.counts[index];
        }
        return true;
    });
}

}  // namespace

ReceiverClaim increment_receiver_claim_count(ReceiverClaimSender sender, ReceiverClaimKind kind) {
    change_claim_count(sender, kind, true);
    return ReceiverClaim(std::move(sender), kind);
}

void decrement_receiver_claim_count(const ReceiverClaimSender& sender, ReceiverClaimKind kind) {
    change_claim_count(sender, kind, false);
}

// The sender is moved out first, so a second call finds none and the count drops just once.
void ReceiverClaim::end() noexcept {
    auto sender = std::move(sender_);
    if (!sender) return;
    decrement_receiver_claim_count(sender, kind_);
}

void end_receiver_claim(ReceiverClaim claim) { claim.end(); }

ReceiverAccessGuard::ReceiverAccessGuard(runtime::SemaphorePermit hold, ReceiverClaim claim)
    : ReceiverAccessGuard(std::move(hold).into_parts(), std::move(claim)) {}

ReceiverAccessGuard::ReceiverAccessGuard(runtime::SemaphorePermit::Parts hold, ReceiverClaim claim)
    : lock_(std::move(hold.semaphore)), permits_(hold.count), claim_(std::move(claim)) {}

// Gives the permits back before ending the claim, and does nothing when repeated, since both
// members are emptied first. An exception may not leave this noexcept function, so it goes to the
// panic hook and the claim still ends.
void ReceiverAccessGuard::release() noexcept {
    auto lock = std::move(lock_);
    auto permits = std::exchange(permits_, 0);
    try {
        if (lock && permits != 0) lock->release(permits);
    } catch (...) {
        runtime::run_panic_hook(std::current_exception());
    }
    lock.reset();
    claim_.end();
}

void release_receiver_access_guard(ReceiverAccessGuard guard) { guard.release(); }

ReceiverAccess::ReceiverAccess()
    : state_(std::make_shared<State>(
          State{runtime::Semaphore::create(RECEIVER_ACCESS_PERMITS),
                std::make_shared<runtime::WatchSender<ReceiverClaimCounts>>(ReceiverClaimCounts{})})) {}

asio::awaitable<ReceiverAccessLease> acquire_receiver_access_shared(ReceiverAccess access) {
    auto permit = co_await runtime::acquire_owned(access.lock(), 1);
    co_return ReceiverAccessLease(std::move(permit));
}

asio::awaitable<ReceiverAccessGuard> acquire_receiver_access_exclusive(ReceiverAccess access,
                                                                       ReceiverClaimKind kind) {
    // Raised before the wait, so that new shared attempts back off while the existing leases run
    // out.
    auto claim = increment_receiver_claim_count(access.claims(), kind);
    // Declared after the claim, so unwinding lets go of the lock before the claim ends.
    auto lock = access.lock();
    // Asking for all the permits succeeds only when no lease or other guard is left.
    auto hold = co_await runtime::acquire_owned(lock, RECEIVER_ACCESS_PERMITS);
    co_return ReceiverAccessGuard(std::move(hold), std::move(claim));
}

std::optional<ReceiverAccessLease> try_acquire_receiver_access_shared(const ReceiverAccess& access) {
    // A first look that avoids taking a permit in vain.
    if (access.claim_counts().any()) return std::nullopt;
    auto permit = access.lock()->try_acquire(1);
    if (!permit) return std::nullopt;
    // A claim announced meanwhile wins: it may already wait behind this permit.
    if (access.claim_counts().any()) return std::nullopt;
    return ReceiverAccessLease(std::move(*permit));
}

}  // namespace quilmet::device
