/*
 * Starts named threads and checks their names, their stack size and where their exceptions go,
 * then checks a parker that holds one wake-up token. An exception that leaves a thread's body
 * becomes a PanicInfo, which the installed hook receives on that same thread, so the join still
 * returns normally. The hook is shared between threads: the tests install it through a scoped
 * object and join each thread before they read what the hook collected.
 */
#include "quilmet/runtime/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "quilmet/runtime/panic.hpp"

namespace quilmet::runtime {
namespace {

TEST(SpawnThread, NamesTheThreadAndKeepsTheFullName) {
    std::string full;
    // pthread_getname_np needs room for 16 bytes, the 15 of the name and a terminator.
    char os_name[32] = {};
    auto t = spawn_thread("quilmet-inventory-watcher", [&] {
        full = std::string(current_thread_name());
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    });
    // The join orders the thread's writes to full and os_name before the checks.
    t.join();
    EXPECT_EQ(full, "quilmet-inventory-watcher");
    EXPECT_STREQ(os_name, "quilmet-invento");  // Linux keeps 15 bytes
}

// The kernel name is cut to 15 bytes on a character boundary; a name that fits stays whole.
TEST(SpawnThread, TheSystemNameIsCutOnlyInsideACharacter) {
    const struct {
        std::string name;
        std::string os_name;
    } cases[] = {
        {"quilmet-caf\xC3\xA9", "quilmet-caf\xC3\xA9"},                      // ends in a whole é
        {"quilmet-abcdef\xC3\xA9", "quilmet-abcdef"},                          // é would straddle byte 15
        {"quilmet-abcde\xC3\xA9x", "quilmet-abcde\xC3\xA9"},                 // é fits in bytes 14-15
        {"quilmet-light-a-b-c", "quilmet-light-a"},
    };
    for (const auto& c : cases) {
        char os_name[32] = {};
        auto t = spawn_thread(c.name, [&] { pthread_getname_np(pthread_self(), os_name, sizeof os_name); });
        t.join();
        EXPECT_EQ(std::string(os_name), c.os_name) << c.name;
    }
}

TEST(SpawnThread, AThrowingBodyGoesToThePanicHookOnItsOwnThread) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // thread, text
    ScopedPanicHook hook([&](const PanicInfo& info) {
        std::lock_guard lock(mutex);
        seen.emplace_back(current_thread_name(), panic_text(info));
    });
    // Holds the line of the panic call, so that call must stay directly below this one.
    const std::uint32_t line = __LINE__ + 1;
    spawn_thread("quilmet-action", [] { panic("boom"); }).join();
    // A std::exception gives the report its what() text but no location; the int thrown next gives
    // neither.
    spawn_thread("quilmet-action", [] { throw std::runtime_error("foreign"); }).join();
    spawn_thread("quilmet-action", [] { throw 42; }).join();
    // run_guarded reports to the same hook from the calling thread and returns false when the body
    // throws, which makes the fourth entry.
    EXPECT_FALSE(run_guarded([] { panic("guarded"); }));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, "quilmet-action");
    // The location is the caller's, with its column.
    const std::string at = fmt::format("panicked at {}:{}:", __FILE__, line);
    EXPECT_TRUE(seen[0].second.starts_with(at)) << seen[0].second;
    EXPECT_TRUE(seen[0].second.ends_with(":\nboom")) << seen[0].second;
    // Without a column, one colon would serve both the prefix and the suffix check. A text longer
    // than the two together has something between them.
    EXPECT_GT(seen[0].second.size(), at.size() + std::string(":\nboom").size()) << "a column";
    EXPECT_EQ(seen[1].second, "panicked at an unknown location:\nforeign");
    EXPECT_EQ(seen[2].second, "panicked at an unknown location");  // no text to carry
    EXPECT_TRUE(seen[3].second.ends_with(":\nguarded"));
}

TEST(PanicHook, TakingLeavesTheDefaultAndAThrowingHookIsContained) {
    int calls = 0;
    {
        ScopedPanicHook outer([&](const PanicInfo&) { ++calls; });
        // Taking hands over the counting hook, so the direct call below counts 1 although the hook
        // is no longer installed.
        PanicHook taken = take_panic_hook();
        taken(PanicInfo{});
        EXPECT_EQ(calls, 1);
        set_panic_hook([](const PanicInfo&) { throw std::runtime_error("hook broke"); });
        run_panic_hook(PanicInfo{});  // returns
        set_panic_hook(std::move(taken));
        // The counting hook is back in place of the throwing one, and the exception pointer is
        // turned into a PanicInfo for it: the second call.
        run_panic_hook(std::make_exception_ptr(std::runtime_error("x")));
        EXPECT_EQ(calls, 2);
    }
    EXPECT_EQ(panic_text(PanicInfo{PanicLocation{"src/a.cpp", 10, 5}, "boom"}), "panicked at src/a.cpp:10:5:\nboom");
}

TEST(SpawnThread, TheDetachedFormTakesItsStackSizeAndRefusesOneTooSmall) {
    constexpr std::size_t kStack = 2 * 1024 * 1024;
    std::promise<std::pair<std::string, std::size_t>> seen;
    spawn_detached_thread(
        "quilmet-light-direct-046d-c900",
        [&] {
            pthread_attr_t attr;
            std::size_t size = 0;
            // Reads the attributes of the running thread, so the size is the one really in force;
            // the filled attr has to be destroyed afterwards.
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
            seen.set_value({std::string(current_thread_name()), size});
        },
        ThreadOptions{.stack_size = kStack});
    // A detached thread cannot be joined, so the future is what the test waits on.
    const auto [name, size] = seen.get_future().get();
    EXPECT_EQ(name, "quilmet-light-direct-046d-c900");
    // The system may round the stack up, so the request is a lower bound.
    EXPECT_GE(size, kStack);

    bool ran = false;
    // One byte is below the smallest stack pthreads accept: the start fails in the caller and the
    // body does not run.
    EXPECT_THROW(spawn_detached_thread("quilmet-tiny", [&] { ran = true; }, ThreadOptions{.stack_size = 1}),
                 std::system_error);
    EXPECT_FALSE(ran);
}

TEST(Parker, UnparkBeforeParkReturnsAtOnceAndTokensDoNotAccumulate) {
    Parker parker;
    parker.unpark();
    parker.unpark();
    parker.park();  // consumes the one token
    // Two unparks left a single token and the park above took it, so this wait runs out and
    // returns false.
    EXPECT_FALSE(parker.park_for(std::chrono::milliseconds(1)));
    auto t = std::thread([&] { parker.unpark(); });
    // Either order works: a token set before the park is kept, and a later one ends the wait.
    parker.park();
    t.join();
}

}  // namespace
}  // namespace quilmet::runtime
