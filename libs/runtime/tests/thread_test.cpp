#include "quilmet/runtime/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "quilmet/testing/log_capture.hpp"

namespace quilmet::runtime {
namespace {

TEST(SpawnThread, NamesTheThreadAndKeepsTheFullName) {
    std::string full;
    char os_name[32] = {};
    auto t = spawn_thread("quilmet-inventory-watcher", [&] {
        full = std::string(current_thread_name());
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    });
    t.join();
    EXPECT_EQ(full, "quilmet-inventory-watcher");
    EXPECT_STREQ(os_name, "quilmet-invento");  // Linux keeps 15 bytes
}

TEST(SpawnThread, AThrowingBodyIsLoggedAsPanic) {
    testing::LogCapture capture;
    spawn_thread("quilmet-action", [] { throw std::runtime_error("boom"); }).join();
    spawn_thread("quilmet-action", [] { throw 42; }).join();
    EXPECT_TRUE(capture.contains("agent panicked: boom"));
    EXPECT_TRUE(capture.contains("agent panicked: non-standard exception"));
    auto found = capture.find("agent panicked: boom");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].thread, "quilmet-action");
}

TEST(Parker, UnparkBeforeParkReturnsAtOnceAndTokensDoNotAccumulate) {
    Parker parker;
    parker.unpark();
    parker.unpark();
    parker.park();  // consumes the one token
    EXPECT_FALSE(parker.park_for(std::chrono::milliseconds(1)));
    auto t = std::thread([&] { parker.unpark(); });
    parker.park();
    t.join();
}

}  // namespace
}  // namespace quilmet::runtime
