/*
 * Starts named threads, keeps exceptions from leaving their bodies, and lets a thread sleep until
 * another wakes it. Both spawn functions first ask check_spawn_allowed, which throws for a name
 * held in the shared g_failing set, and then run a ThreadStart that sets the name and calls the
 * body through run_guarded. Parker stands apart and holds a single wake-up token under its own
 * mutex.
 */
#include "quilmet/runtime/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <typeinfo>

#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/panic.hpp"

namespace quilmet::runtime {
namespace {
thread_local std::string t_thread_name;

std::mutex g_failing_mutex;
std::multiset<std::string, std::less<>> g_failing;
}  // namespace

ScopedSpawnFailure::ScopedSpawnFailure(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(g_failing_mutex);
    g_failing.insert(name_);
}

ScopedSpawnFailure::~ScopedSpawnFailure() {
    std::lock_guard lock(g_failing_mutex);
    // Erases one entry through its iterator; erasing by key would also drop those of other live
    // objects with the same name.
    g_failing.erase(g_failing.find(name_));
}

void detail::check_spawn_allowed(const std::string& name) {
    std::lock_guard lock(g_failing_mutex);
    if (g_failing.contains(name)) throw std::system_error(EAGAIN, std::generic_category(), "failed to spawn thread");
}

// The view points into this thread's own string, so it holds only until the name is set again or
// the thread ends.
std::string_view current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string_view name) {
    t_thread_name = std::string(name);
    // Linux keeps 15 bytes and a NUL; cut on a UTF-8 boundary.
    std::size_t n = std::min<std::size_t>(name.size(), 15);
    // Back off only when the cut lands inside a character; a name that fits is kept whole.
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    // If bytes 14 and 15 of a 16-byte name form one character, name[15] is a continuation byte and
    // n drops from 15 to 14.
    const std::string os_name(name.substr(0, n));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string describe_exception(const std::exception_ptr& e) {
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!e) return "unknown panic";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "non-standard exception";
    }
}

// An exception that left a std::thread's function would end the whole program; here it goes to the
// panic hook and the result is false.
bool run_guarded(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (...) {
        run_panic_hook(std::current_exception());
        return false;
    }
}

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
    void operator()() const {
        set_current_thread_name(name);
        run_guarded(body);
    }
};

void* run_thread_start(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    (*start)();
    return nullptr;
}

}  // namespace

std::thread spawn_thread(std::string name, std::function<void()> body) {
    detail::check_spawn_allowed(name);
    return std::thread(ThreadStart{std::move(name), std::move(body)});
}

void spawn_detached_thread(std::string name, std::function<void()> body, ThreadOptions options) {
    detail::check_spawn_allowed(name);
    if (options.stack_size == 0) {
        spawn_thread(std::move(name), std::move(body)).detach();
        return;
    }
    pthread_attr_t attr;
    if (const int e = pthread_attr_init(&attr); e != 0) throw std::system_error(e, std::generic_category(), "pthread_attr_init");
    int e = pthread_attr_setstacksize(&attr, options.stack_size);
    if (e == 0) e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Owned here until pthread_create succeeds: on any failure the unique_ptr frees the name and
    // body, and otherwise run_thread_start takes them over.
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    pthread_t thread;
    if (e == 0) e = pthread_create(&thread, &attr, run_thread_start, start.get());
    pthread_attr_destroy(&attr);
    if (e != 0) throw std::system_error(e, std::generic_category(), "pthread_create");
    (void)start.release();  // the thread owns it now
}

// An unpark that comes before park isn't lost, since the token stays set until a park takes it.
// Several unparks in a row still leave just one token.
void Parker::park() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return token_; });
    token_ = false;
}

bool Parker::park_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return token_; })) return false;
    token_ = false;
    return true;
}

void Parker::unpark() {
    {
        std::lock_guard lock(mutex_);
        token_ = true;
    }
    cv_.notify_one();
}

}  // namespace quilmet::runtime
