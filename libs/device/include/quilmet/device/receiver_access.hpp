#pragma once
// The agent's one reader-writer lease over all receiver traffic. Ordinary device traffic holds a
// shared lease (one permit); pairing, unpairing and the host transition hold all permits, and
// announce their claim in a watched pair of counters before they wait, so that the watchers
// keeping receivers busy learn of it while the claimant is still queued.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "quilmet/runtime/semaphore.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::device {

// 2^29 - 1: a shared lease is one of them, an exclusive lease all of them.
inline constexpr std::uint32_t RECEIVER_ACCESS_PERMITS = 536'870'911;

// Also the index of the claim's counter.
enum class ReceiverClaimKind : std::uint8_t { Pairing = 0, HostSwitch = 1 };

// Claims announced and not yet ended, per kind: waiting or holding the lock.
struct ReceiverClaimCounts {
    std::array<std::uint64_t, 2> counts{};

    std::uint64_t operator[](ReceiverClaimKind kind) const { return counts[static_cast<std::size_t>(kind)]; }
    bool any() const { return counts[0] != 0 || counts[1] != 0; }
    friend bool operator==(const ReceiverClaimCounts&, const ReceiverClaimCounts&) = default;
};

// Every clone keeps the watch open; it closes with the last one.
using ReceiverClaimSender = std::shared_ptr<runtime::WatchSender<ReceiverClaimCounts>>;

// One announced claim; ending it (or dropping it) lowers its counter and gives up its sender.
class ReceiverClaim {
public:
    ReceiverClaim(ReceiverClaimSender sender, ReceiverClaimKind kind) : sender_(std::move(sender)), kind_(kind) {}
    ReceiverClaim(ReceiverClaim&& o) noexcept : sender_(std::move(o.sender_)), kind_(o.kind_) {}
    ReceiverClaim& operator=(ReceiverClaim&&) = delete;
    ~ReceiverClaim() { end(); }

    ReceiverClaimKind kind() const { return kind_; }
    void end() noexcept;

private:
    ReceiverClaimSender sender_;
    ReceiverClaimKind kind_;
};

// A held shared lease.
class ReceiverAccessLease {
public:
    explicit ReceiverAccessLease(runtime::SemaphorePermit permit) : permit_(std::move(permit)) {}
    void release() noexcept { permit_.release(); }

private:
    runtime::SemaphorePermit permit_;
};

// A held exclusive lease: the lock with all its permits, then the claim.
class ReceiverAccessGuard {
public:
    ReceiverAccessGuard(runtime::SemaphorePermit hold, ReceiverClaim claim);
    ReceiverAccessGuard(ReceiverAccessGuard&& o) noexcept
        : lock_(std::move(o.lock_)), permits_(std::exchange(o.permits_, 0)), claim_(std::move(o.claim_)) {}
    ReceiverAccessGuard& operator=(ReceiverAccessGuard&&) = delete;
    ~ReceiverAccessGuard() { release(); }

    ReceiverClaimKind kind() const { return claim_.kind(); }
    // Permits back, then the lock handle, then the claim: a watcher that sees the counter fall
    // finds the lock free.
    void release() noexcept;

private:
    ReceiverAccessGuard(runtime::SemaphorePermit::Parts hold, ReceiverClaim claim);
    std::shared_ptr<runtime::Semaphore> lock_;
    std::uint32_t permits_;
    ReceiverClaim claim_;
};

// A cheap shared handle; the watch of claims stays open while one exists.
class ReceiverAccess {
public:
    ReceiverAccess();

    const std::shared_ptr<runtime::Semaphore>& lock() const { return state_->lock; }
    const ReceiverClaimSender& claims() const { return state_->claims; }
    // A receiver that has seen the current counters.
    runtime::WatchReceiver<ReceiverClaimCounts> subscribe_claims() const { return state_->claims->subscribe(); }
    // Both counters, read under the watch's lock without marking anything seen.
    ReceiverClaimCounts claim_counts() const { return *state_->claims->borrow(); }

private:
    struct State {
        std::shared_ptr<runtime::Semaphore> lock;
        ReceiverClaimSender claims;
    };
    std::shared_ptr<State> state_;
};

// Raises the counter of `kind` under the watch's lock, then wakes the subscribers.
ReceiverClaim increment_receiver_claim_count(ReceiverClaimSender sender, ReceiverClaimKind kind);
// Lowers it the same way; only for a claim that was announced.
void decrement_receiver_claim_count(const ReceiverClaimSender& sender, ReceiverClaimKind kind);
void end_receiver_claim(ReceiverClaim claim);
// What dropping the guard does, for a caller that lets go of it explicitly.
void release_receiver_access_guard(ReceiverAccessGuard guard);

// Waits for one permit, behind every request queued before it.
asio::awaitable<ReceiverAccessLease> acquire_receiver_access_shared(ReceiverAccess access);
// Announces the claim when it first runs (not when made), then waits for every permit, taking
// permits as they come free. Cancelled while it waits, or dropped with its runtime, it leaves the
// queue and gives back what it collected, then ends the claim; made and never run, it changes
// nothing.
asio::awaitable<ReceiverAccessGuard> acquire_receiver_access_exclusive(ReceiverAccess access, ReceiverClaimKind kind);
// Never waits: nothing while a claim is announced or when no permit is free at once.
std::optional<ReceiverAccessLease> try_acquire_receiver_access_shared(const ReceiverAccess& access);

}  // namespace quilmet::device
