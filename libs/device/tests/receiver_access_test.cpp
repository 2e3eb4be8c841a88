/*
 * Exercises the shared and exclusive leases on a receiver, and the claim counters that go with
 * them, using real threads. Coroutines are spawned on RuntimeThread contexts while the test thread
 * takes leases, releases them and checks the state of the lock. A spawned request may not have run
 * when spawn returns, so the tests use settle to wait for the expected queue length before the
 * next step; that fixes the queue order without timed waits. Each case then compares the permits
 * left in the lock with the claim counts that watchers see.
 */
#include "quilmet/device/receiver_access.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using Kind = ReceiverClaimKind;

// The outcome of a coroutine spawned on another thread.
template <class T>
class Pending {
public:
    explicit Pending(std::future<std::optional<T>> f) : f_(std::move(f)) {}
    // Blocks until the coroutine has finished and then moves its result out. The future is used up
    // by this, so it can be called once per Pending.
    T get() { return std::move(f_.get().value()); }
    bool ready() const { return f_.wait_for(0s) == std::future_status::ready; }

private:
    std::future<std::optional<T>> f_;
};

// An io_context on a thread of its own, as the core runtime and each background write have.
class RuntimeThread {
public:
    // The work guard keeps run() from returning while nothing is queued, so a coroutine can be
    // spawned at a later time. The thread is the last member because it runs io_ as soon as it
    // exists.
    explicit RuntimeThread(std::string name)
        : work_(asio::make_work_guard(io_)), thread_(runtime::spawn_thread(std::move(name), [this] { io_.run(); })) {}
    ~RuntimeThread() { stop(); }
    // Stops at once: waits still pending are dropped with the context.
    void stop() {
        // A suspended coroutine stays in memory after this: its frame goes when io_ is destroyed,
        // not when the thread is joined. A second call, such as the destructor's after an explicit
        // stop, finds no joinable thread and does nothing more.
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    template <class T>
    Pending<T> spawn(asio::awaitable<T> op) {
        return Pending<T>(asio::co_spawn(io_, testing::as_optional(std::move(op)), asio::use_future));
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Waits until the other threads have brought the lock into the wanted state (no timing involved).
template <class F>
void settle(F done) {
    while (!done()) std::this_thread::yield();
}

std::size_t queued(const ReceiverAccess& access) { return access.lock()->waiter_count(); }
ReceiverClaimCounts counts(std::uint64_t pairing, std::uint64_t host_switch) {
    return ReceiverClaimCounts{{pairing, host_switch}};
}

TEST(ReceiverAccess, FreeLeasesResolveAtOnceAndAClaimCountsUntilItsGuardGoes) {
    ReceiverAccess access;
    RuntimeThread core("core");
    {
        auto lease = core.spawn(acquire_receiver_access_shared(access)).get();
        auto guard = core.spawn(acquire_receiver_access_exclusive(access, Kind::HostSwitch));
        // The claim is counted as soon as the request queues, not when it is granted, so the count
        // is already 1 here while the lease still blocks it.
        settle([&] { return queued(access) == 1; });  // behind the lease
        EXPECT_EQ(access.claim_counts(), counts(0, 1));
        lease.release();
        auto held = guard.get();
        EXPECT_EQ(access.claim_counts(), counts(0, 1));
        EXPECT_EQ(access.lock()->available_permits(), 0u);
    }
    EXPECT_EQ(access.claim_counts(), counts(0, 0));
    EXPECT_EQ(access.lock()->available_permits(), RECEIVER_ACCESS_PERMITS);
}

TEST(ReceiverAccess, ASharedRequestAfterAQueuedExclusiveOneWaitsBehindIt) {
    ReceiverAccess access;
    RuntimeThread core("core");
    RuntimeThread write("write");
    auto background = try_acquire_receiver_access_shared(access);
    ASSERT_TRUE(background);

    auto exclusive = core.spawn(acquire_receiver_access_exclusive(access, Kind::Pairing));
    settle([&] { return queued(access) == 1; });
    auto shared = write.spawn(acquire_receiver_access_shared(access));
    settle([&] { return queued(access) == 2; });
    // The background lease holds one permit. The other RECEIVER_ACCESS_PERMITS - 1 are already set
    // aside for the exclusive request, which still waits for the last one, so the shared request
    // behind it finds none.
    EXPECT_EQ(access.lock()->available_permits(), 0u);  // the free ones went to the claimant

    background->release();
    auto guard = exclusive.get();
    EXPECT_EQ(queued(access), 1u);
    EXPECT_FALSE(shared.ready());
    release_receiver_access_guard(std::move(guard));
    auto lease = shared.get();
    EXPECT_EQ(access.claim_counts(), counts(0, 0));
}

struct AbandonCase {
    const char* name;
    bool by_timeout;  // else the claimant's runtime goes away
};

class AbandonedExclusiveWait : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(AbandonedExclusiveWait, GivesEveryPermitBackEndsTheClaimAndLetsTheQueueProceed) {
    using namespace asio::experimental::awaitable_operators;
    // The clock and the access are declared before the runtimes and so outlive the coroutines that
    // refer to them.
    testing::ManualClock clock;
    ReceiverAccess access;
    auto rx = access.subscribe_claims();
    RuntimeThread write("write");
    std::optional<RuntimeThread> core;
    core.emplace("core");

    auto background = try_acquire_receiver_access_shared(access);
    auto bounded = [&]() -> asio::awaitable<bool> {
        // Whichever side finishes first cancels the other. Index 0 means the lease was acquired;
        // index 1 means the 5 s sleep won and the queued acquisition was abandoned.
        auto raced = co_await (acquire_receiver_access_exclusive(access, Kind::Pairing) ||
                               clock.async_sleep_for(5s, asio::use_awaitable));
        co_return raced.index() == 0;
    };
    auto pairing = core->spawn(bounded());
    settle([&] { return queued(access) == 1; });
    // Queued on a different runtime, so that this request survives when the claimant's runtime is
    // torn down.
    auto shared = write.spawn(acquire_receiver_access_shared(access));
    settle([&] { return queued(access) == 2; });
    EXPECT_EQ(access.claim_counts(), counts(1, 0));
    EXPECT_FALSE(shared.ready());

    if (GetParam().by_timeout) {
        // The sleep has to be registered before the clock moves; otherwise its 5 s would count
        // from the advanced time and never elapse.
        clock.wait_for_sleepers(1);
        clock.advance(5s);
        EXPECT_FALSE(pairing.get());  // timed out
    } else {
        core->stop();
        // Destroying the context destroys the suspended acquisition, and that withdraws the claim.
        // The pairing result is not read on this path, since the coroutine never completes.
        core.reset();
    }
    auto lease = shared.get();  // while the background lease is still held
    EXPECT_EQ(access.claim_counts(), counts(0, 0));
    EXPECT_EQ(queued(access), 0u);
    // The two permits missing are the background lease and the shared lease just granted; the
    // abandoned claimant keeps none of those it had collected.
    EXPECT_EQ(access.lock()->available_permits(), RECEIVER_ACCESS_PERMITS - 2);
    EXPECT_EQ(rx.borrow_and_update()->counts, counts(0, 0).counts);
    EXPECT_EQ(access.claims()->version(), 2u);  // announced and withdrawn: two changes
}

INSTANTIATE_TEST_SUITE_P(ReceiverAccess, AbandonedExclusiveWait,
                         ::testing::Values(AbandonCase{"Timeout", true}, AbandonCase{"RuntimeDropped", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks at the lock from inside the wake-up of a claim watcher.
class LockProbe final : public runtime::detail::Waiter {
public:
    explicit LockProbe(ReceiverAccess access) : access_(std::move(access)) {}
    void wake() noexcept override {
        // Were the counter lowered before the permits came back, a watcher woken by the fall could
        // try for a lease and still find the lock taken.
        free_at_wake = access_.lock()->available_permits() == RECEIVER_ACCESS_PERMITS;
        counts_at_wake = access_.claim_counts();
    }
    std::atomic<bool> free_at_wake{false};
    ReceiverClaimCounts counts_at_wake;

private:
    ReceiverAccess access_;
};

TEST(ReceiverAccess, TheLockIsFreeBeforeAWatcherSeesTheCounterFall) {
    ReceiverAccess access;
    RuntimeThread core("core");
    auto rx = access.subscribe_claims();
    auto guard = core.spawn(acquire_receiver_access_exclusive(access, Kind::Pairing)).get();
    // Consumes the change made by the claim itself. Left unseen, it would make the next poll
    // return at once instead of parking the probe.
    EXPECT_TRUE(rx.poll_changed(nullptr).value_or(false));

    auto probe = std::make_shared<LockProbe>(access);
    ASSERT_FALSE(rx.poll_changed(probe).has_value());  // parked until the next change
    guard.release();
    // Read straight after release() with no waiting, so this also requires the watcher to be woken
    // before release() returns.
    EXPECT_EQ(probe->counts_at_wake, counts(0, 0));
    EXPECT_TRUE(probe->free_at_wake);
}

struct TwoClaimsCase {
    const char* name;
    Kind second;
    ReceiverClaimCounts both;
    ReceiverClaimCounts after_first;
};

class TwoClaims : public ::testing::TestWithParam<TwoClaimsCase> {};

TEST_P(TwoClaims, CountPerKindAndAreGrantedOneAfterTheOther) {
    const auto& c = GetParam();
    ReceiverAccess access;
    RuntimeThread core("core");
    RuntimeThread watcher("watcher");
    auto background = try_acquire_receiver_access_shared(access);
    auto first = core.spawn(acquire_receiver_access_exclusive(access, Kind::Pairing));
    settle([&] { return queued(access) == 1; });
    auto second = watcher.spawn(acquire_receiver_access_exclusive(access, c.second));
    settle([&] { return queued(access) == 2; });
    EXPECT_EQ(access.claim_counts(), c.both);

    background->release();
    auto guard = first.get();
    EXPECT_EQ(queued(access), 1u);
    EXPECT_EQ(access.claim_counts(), c.both);  // a claim that waits still counts
    guard.release();
    // Holds whether or not the second claim has been granted yet, because waiting and held claims
    // count alike.
    EXPECT_EQ(access.claim_counts(), c.after_first);
    auto next = second.get();
    next.release();
    EXPECT_EQ(access.claim_counts(), counts(0, 0));
}

INSTANTIATE_TEST_SUITE_P(ReceiverAccess, TwoClaims,
                         ::testing::Values(TwoClaimsCase{"BothPairing", Kind::Pairing, counts(2, 0), counts(1, 0)},
                                           TwoClaimsCase{"PairingThenHostSwitch", Kind::HostSwitch, counts(1, 1),
                                                         counts(0, 1)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiverAccess, TryingForASharedLeaseNeverWaitsAndYieldsToClaims) {
    ReceiverAccess access;
    RuntimeThread core("core");
    auto first = try_acquire_receiver_access_shared(access);
    ASSERT_TRUE(first);
    // This second lease is a temporary and ends with the statement, so releasing the first one is
    // enough to let the exclusive request through below.
    EXPECT_TRUE(try_acquire_receiver_access_shared(access));  // shared leases run side by side

    auto exclusive = core.spawn(acquire_receiver_access_exclusive(access, Kind::HostSwitch));
    settle([&] { return queued(access) == 1; });
    EXPECT_FALSE(try_acquire_receiver_access_shared(access));  // announced and waiting
    first->release();
    auto guard = exclusive.get();
    EXPECT_FALSE(try_acquire_receiver_access_shared(access));  // held
    guard.release();
    EXPECT_TRUE(try_acquire_receiver_access_shared(access));

    // Counters alone hold it off, whatever the lock's state.
    auto claim = increment_receiver_claim_count(access.claims(), Kind::Pairing);
    // Every permit is free here, so the refusal that follows can come only from the counter.
    EXPECT_EQ(access.lock()->available_permits(), RECEIVER_ACCESS_PERMITS);
    EXPECT_FALSE(try_acquire_receiver_access_shared(access));
    end_receiver_claim(std::move(claim));
    EXPECT_TRUE(try_acquire_receiver_access_shared(access));
}

TEST(ReceiverAccess, AnAcquisitionDroppedBeforeItRanChangesNothing) {
    ReceiverAccess access;
    auto rx = access.subscribe_claims();
    {
        // An awaitable does not start until it is awaited or spawned, so destroying it here drops
        // a body that never ran: no claim was announced and none has to be withdrawn.
        auto never_run = acquire_receiver_access_exclusive(access, Kind::Pairing);
        EXPECT_EQ(access.claim_counts(), counts(0, 0));  // made, not yet run
    }
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(access.lock()->available_permits(), RECEIVER_ACCESS_PERMITS);

    RuntimeThread core("core");
    auto made = acquire_receiver_access_exclusive(access, Kind::Pairing);
    EXPECT_FALSE(rx.has_changed());
    auto guard = core.spawn(std::move(made)).get();
    EXPECT_EQ(rx.borrow_and_update()->counts, counts(1, 0).counts);
}

TEST(ReceiverAccess, TheClaimWatchClosesOnlyWithTheLastSender) {
    std::optional<ReceiverAccess> access;
    access.emplace();
    auto rx = access->subscribe_claims();
    // Takes a claim without touching the lock. The claim holds a sender of its own, which is why
    // the watch outlives the access object.
    auto claim = increment_receiver_claim_count(access->claims(), Kind::HostSwitch);
    access.reset();
    EXPECT_FALSE(rx.is_closed());  // the live claim keeps it open
    claim.end();
    EXPECT_TRUE(rx.is_closed());
    // The last value stays readable after the watch has closed, and it includes the fall to zero
    // made by ending the claim.
    EXPECT_EQ(rx.borrow()->counts, counts(0, 0).counts);
}

}  // namespace
}  // namespace quilmet::device
