/*
 * Runs a function on a new thread with a stack of the given size and waits for it to finish.
 */
#include "quilmet/testing/small_stack.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

namespace quilmet::testing {

namespace {
void* trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}
}  // namespace

void run_on_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    // The thread borrows fn by address, which the join below makes possible. The result is checked
    // only after attr is destroyed, so a failed start does not leak it.
    const int started = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    ASSERT_EQ(started, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace quilmet::testing
