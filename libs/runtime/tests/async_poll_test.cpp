#include "quilmet/runtime/async_poll.hpp"

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "quilmet/runtime/atomic_waker.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::runtime {
namespace {

using testing::spawn;

// Counts its wakes; on destruction it can run a callback (to land a wake inside a registration).
class TestWaiter final : public detail::Waiter {
public:
    explicit TestWaiter(std::function<void()> on_destroy = {}) : on_destroy_(std::move(on_destroy)) {}
    ~TestWaiter() override {
        if (on_destroy_) on_destroy_();
    }
    void wake() noexcept override { ++wakes; }
    int wakes = 0;

private:
    std::function<void()> on_destroy_;
};

TEST(AtomicWakerTest, WakesTheRegisteredWakerOnceAndOnlyTheLatest) {
    AtomicWaker slot;
    auto a = std::make_shared<TestWaiter>();
    auto b = std::make_shared<TestWaiter>();
    slot.wake();  // nobody registered: nothing happens
    slot.register_waker(Waker(a));
    slot.register_waker(Waker(b));
    slot.wake();
    slot.wake();
    EXPECT_EQ(a->wakes, 0);
    EXPECT_EQ(b->wakes, 1);
    EXPECT_FALSE(slot.take());
}

TEST(AtomicWakerTest, AWakeDuringARegistrationWakesTheNewWaker) {
    AtomicWaker slot;
    // The old waker's last reference goes inside the next registration, and its destructor wakes
    // the slot right then: that wake must reach the waker being registered.
    slot.register_waker(Waker(std::make_shared<TestWaiter>([&slot] { slot.wake(); })));
    auto next = std::make_shared<TestWaiter>();
    slot.register_waker(Waker(next));
    EXPECT_EQ(next->wakes, 1);
    EXPECT_FALSE(slot.take());  // taken by that wake
}

TEST(AsyncPollTest, EachWakeRunsThePollAgainUntilItAnswers) {
    AtomicWaker slot;
    int polls = 0;
    asio::io_context io;
    auto poll = [&](Waker waker) -> std::optional<int> {
        ++polls;
        slot.register_waker(std::move(waker));
        if (polls < 3) return std::nullopt;
        return 7;
    };
    auto r = spawn(io, poll_until_ready<int>(poll));
    io.poll();
    EXPECT_FALSE(r.ready());
    slot.wake();
    io.poll();
    slot.wake();
    io.run();
    EXPECT_EQ(r.get(), std::optional<int>(7));
    EXPECT_EQ(polls, 3);
}

TEST(AsyncPollTest, ACancelledWaitYieldsNothing) {
    asio::io_context io;
    asio::cancellation_signal stop;
    auto r = spawn(io, poll_until_ready<int>([](Waker) { return std::optional<int>(); }), stop.slot());
    io.poll();
    stop.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(r.get(), std::nullopt);
}

// A pending wait whose io_context is destroyed lets go of what its poll holds, and a later wake
// through the waker it registered touches nothing of the dead context.
TEST(AsyncPollTest, ADestroyedContextDropsThePendingWaitAndItsPoll) {
    AtomicWaker slot;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        asio::io_context io;
        auto poll = [&slot, held](Waker waker) -> std::optional<int> {
            slot.register_waker(std::move(waker));
            return std::nullopt;
        };
        held.reset();
        auto r = spawn(io, poll_until_ready<int>(std::move(poll)));
        io.poll();
        EXPECT_FALSE(r.ready());
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    slot.wake();
}

TEST(AsyncPollTest, APendingForeverWaitEndsOnlyByCancellation) {
    asio::io_context io;
    asio::cancellation_signal stop;
    auto park = []() -> asio::awaitable<int> {
        co_await pending_until_cancelled();
        co_return 1;
    };
    auto r = spawn(io, park(), stop.slot());
    io.poll();
    EXPECT_FALSE(r.ready());
    stop.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(r.get(), 1);
}

}  // namespace
}  // namespace quilmet::runtime
