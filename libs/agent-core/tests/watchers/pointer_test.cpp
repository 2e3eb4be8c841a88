/*
 * Checks that the pointer watcher publishes a context only when it differs from the last one, and
 * that it polls every 50 ms for as long as somebody listens. The first test feeds a series of
 * reads straight into publish_pointer_context. The second runs the whole loop on a thread with a
 * manual clock and a scripted pointer, and waits for the loop to be asleep before it looks at
 * counts or moves time on.
 */
#include "quilmet/agent-core/watchers/pointer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using inject::ForegroundApp;
using inject::PointerContext;
namespace pointer = inject::pointer;

const ForegroundApp kSafari{"com.apple.Safari", "Safari"};
const ForegroundApp kEditor{"com.example.Editor", "Editor"};

PointerContext window(const ForegroundApp& app, std::int32_t pid, std::int64_t number) {
    return {app, pointer::Window{pid, number}};
}

// The steps build on each other: each read is compared with the one before it, so their order is
// part of the test. A change of application id, name, pid, window number or target kind is enough
// to publish.
TEST(PointerContextWatcher, PublishesOnlyRealChanges) {
    struct Step {
        const char* name;
        PointerContext read;
        bool published;
    };
    // The desktop has no application, but it still differs from the empty context, so moving
    // between the two is published.
    const PointerContext desktop{std::nullopt, pointer::Desktop{}};
    const std::vector<Step> steps = {
        {"nothing identified, as at the start", {}, false},
        {"a window of an application", window(kSafari, 40, 5), true},
        {"moving within that window", window(kSafari, 40, 5), false},
        {"another window of the same application", window(kSafari, 40, 6), true},
        {"onto the desktop: no application", desktop, true},
        {"onto the Dock, also the desktop", desktop, false},
        {"a window of another application", window(kEditor, 41, 6), true},
        {"same window, renamed application", window({kEditor.id, "Editor 2"}, 41, 6), true},
        {"same window, another pid", window({kEditor.id, "Editor 2"}, 42, 6), true},
        {"nothing identified", {}, true},
    };
    auto [sender, receiver] = runtime::watch(PointerContext{});
    for (const auto& step : steps) {
        const auto version = sender.version();
        EXPECT_EQ(publish_pointer_context(sender, step.read), step.published) << step.name;
        EXPECT_EQ(sender.version(), version + (step.published ? 1 : 0)) << step.name;
        // Has to come before borrow_and_update, which marks the value as seen and clears the flag.
        EXPECT_EQ(receiver.has_changed(), step.published) << step.name;  // an equal read wakes nobody
        EXPECT_EQ(*receiver.borrow_and_update(), step.read) << step.name;
    }
}

// Answers what the test last set, counting the reads.
class ScriptedPointer {
public:
    void set(PointerContext context) {
        std::lock_guard lock(mutex_);
        current_ = std::move(context);
    }
    PointerContext read() {
        // An atomic counter, so the test can read it without taking the lock that guards the
        // context.
        reads.fetch_add(1);
        std::lock_guard lock(mutex_);
        return current_;
    }
    std::atomic<int> reads{0};

private:
    std::mutex mutex_;
    PointerContext current_;
};

TEST(PointerContextWatcher, PollsEvery50msAndEndsWhenNoReceiverIsLeft) {
    testing::ManualClock clock;
    ScriptedPointer scripted;
    auto [sender, receiver] = runtime::watch(PointerContext{});
    // Held in an optional so that the test can drop this receiver partway through with reset().
    std::optional<runtime::WatchReceiver<PointerContext>> held(std::move(receiver));
    // The thread owns the only sender, and the lambda is mutable so that it can be moved on into
    // the watcher. The clock and the pointer are borrowed, so the thread must be joined before
    // they go out of scope.
    std::thread thread([&clock, &scripted, sender = std::move(sender)]() mutable {
        run_pointer_context_watcher(std::move(sender), {&clock, [&scripted] { return scripted.read(); }});
    });
    // Once the watcher sleeps, its first read is over. That read was the empty context the channel
    // started with, so it counts as a read but not as a change.
    clock.wait_for_sleepers(1);
    EXPECT_EQ(scripted.reads.load(), 1);
    EXPECT_FALSE(held->has_changed());

    scripted.set(window(kSafari, 40, 5));
    // 49 ms is one short of the interval and must not wake the watcher; the next 1 ms completes
    // the 50.
    clock.advance(49ms);
    EXPECT_EQ(scripted.reads.load(), 1);
    clock.advance(1ms);
    clock.wait_for_sleepers(1);
    EXPECT_EQ(scripted.reads.load(), 2);
    EXPECT_TRUE(held->has_changed());
    EXPECT_EQ(*held->borrow_and_update(), window(kSafari, 40, 5));

    // A second receiver keeps it going; the last one gone ends it before another read.
    auto copy = *held;
    // The copy was made first, so the receiver count never falls to zero here.
    held.reset();
    clock.advance(50ms);
    clock.wait_for_sleepers(1);
    EXPECT_EQ(scripted.reads.load(), 3);
    // Going back to the empty context is a real change, so the fourth read publishes it.
    scripted.set({});
    clock.advance(50ms);
    clock.wait_for_sleepers(1);
    EXPECT_TRUE(copy.has_changed());
    {
        auto dropped = std::move(copy);
    }
    // This wakes the watcher once more. It finds no receiver and returns without reading, so the
    // count stays at 4.
    clock.advance(50ms);
    thread.join();
    EXPECT_EQ(scripted.reads.load(), 4);
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
