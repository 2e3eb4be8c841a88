// The stand-in queues' lifetime: a queue may lose its last reference inside one of its own items.

#include "quilmet/platform/sim/dispatch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace quilmet::platform::sim {
namespace {

// The item holds its own copy of the queue pointer and waits until the test has dropped the other
// one, so its reset destroys the queue on the worker thread. Returning at all is the check: a
// destructor that waited for that worker would wait for itself.
template <class Queue>
void drop_the_last_reference_inside_an_item() {
    auto queue = std::make_shared<Queue>("last-reference");
    std::promise<void> release;
    // Shared with the item, because finished.wait() may return while set_value is still at work on
    // the promise.
    auto done = std::make_shared<std::promise<void>>();
    auto released = release.get_future().share();
    auto finished = done->get_future();
    queue->async([held = queue, released, done]() mutable {
        released.wait();
        held.reset();  // the last reference: the queue goes here, on its own worker
        done->set_value();
    });
    queue.reset();
    release.set_value();
    finished.wait();
}

TEST(SimDispatch, AQueueMayGoInsideItsOwnItem) {
    drop_the_last_reference_inside_an_item<SimSerialQueue>();
    drop_the_last_reference_inside_an_item<SimGlobalQueue>();
}

template <class Queue>
void sync_runs_on_the_queue_before_returning() {
    auto queue = std::make_shared<Queue>("sync");
    std::promise<void> release;
    auto released = release.get_future().share();
    queue->async([released] { released.wait(); });  // holds the queue until released
    std::thread::id ran_on;
    bool ran = false;
    // A second thread has to open the gate: this one is blocked in sync, which on a serial queue
    // cannot start its work before the item ahead ends.
    std::thread releaser([&] { release.set_value(); });
    queue->sync([&] {
        ran_on = std::this_thread::get_id();
        ran = true;
    });
    releaser.join();
    EXPECT_TRUE(ran);
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(SimDispatch, SyncRunsTheWorkOnTheQueueAndWaitsForIt) {
    sync_runs_on_the_queue_before_returning<SimSerialQueue>();
    sync_runs_on_the_queue_before_returning<SimGlobalQueue>();
}

TEST(SimDispatch, SyncFromAnItemOfTheSameSerialQueueRunsAtOnce) {
    auto queue = std::make_shared<SimSerialQueue>("nested");
    bool inner = false;
    // The outer item occupies the queue's thread, so queueing the inner one and waiting for it
    // would deadlock.
    queue->sync([&] { queue->sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
}

}  // namespace
}  // namespace quilmet::platform::sim
