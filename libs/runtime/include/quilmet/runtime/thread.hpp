#pragma once
// Named threads that never let an exception escape, and a per-thread parker.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quilmet::runtime {

// The full name given to spawn_thread (the OS keeps only 15 bytes); "" for other threads.
std::string_view current_thread_name();
// Sets the name of the calling thread, both the kept full name and the OS name.
void set_current_thread_name(std::string_view name);

// Text of an exception in flight.
std::string describe_exception(const std::exception_ptr& e);

// Starts a thread called `name`. Anything the body throws is caught and handed to the panic
// hook (panic.hpp); the thread then ends normally. Throws std::system_error when no thread
// can be started.
std::thread spawn_thread(std::string name, std::function<void()> body);

// While one lives for a name, starting a thread of that name (spawn_thread, spawn_joinable_thread)
// fails as the system would, with std::system_error: how tests reach the start-failure paths.
class ScopedSpawnFailure {
public:
    explicit ScopedSpawnFailure(std::string name);
    ~ScopedSpawnFailure();
    ScopedSpawnFailure(const ScopedSpawnFailure&) = delete;
    ScopedSpawnFailure& operator=(const ScopedSpawnFailure&) = delete;

private:
    std::string name_;
};

namespace detail {
// Throws the system's error for a name a ScopedSpawnFailure covers.
void check_spawn_allowed(const std::string& name);
}  // namespace detail
struct ThreadOptions {
    // Bytes; 0 keeps the platform's default. std::thread cannot take one, so a thread with a stack
    // size of its own is started through pthread attributes and can only be detached.
    std::size_t stack_size = 0;
};

// spawn_thread's detached form: the same naming and panic guard, with `options`. Throws
// std::system_error when the thread cannot be started (the body is then dropped unrun).
void spawn_detached_thread(std::string name, std::function<void()> body, ThreadOptions options = {});

// Runs body, handing everything it throws to the panic hook; returns whether it completed normally.
bool run_guarded(const std::function<void()>& body);

// One per thread: park() waits for a token; unpark() gives one (an unpark before the park makes
// the park return at once). Tokens do not accumulate beyond one.
class Parker {
public:
    void park();
    // Returns false on time-out.
    bool park_for(std::chrono::nanoseconds timeout);
    void unpark();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool token_ = false;
};

}  // namespace quilmet::runtime
