// The stand-in queues' lifetime: a queue may lose its last reference inside one of its own items.

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "quilmet/platform/sim/dispatch.hpp"

namespace quilmet::platform::sim {
namespace {

template <class Queue>
void drop_the_last_reference_inside_an_item() {
    auto queue = std::make_shared<Queue>("last-reference");
    std::promise<void> release;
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

}  // namespace
}  // namespace quilmet::platform::sim
