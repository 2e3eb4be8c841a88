#pragma once
// The one way the HID++ stack takes its locks. C++ mutexes do not poison, so this one remembers
// a holder that left its critical section by an exception: the data it guards may be half
// updated, and every later lock is the fatal error "mutex poisoned".

#include <exception>
#include <mutex>
#include <string_view>

#include "quilmet/runtime/panic.hpp"

namespace quilmet::hidpp {

// Hands the panic `what`, raised at `where`, to the panic hook and ends the process: no way back
// from a broken invariant.
[[noreturn]] void fatal_internal_error(std::string_view what,
                                       runtime::SourceLocation where = runtime::SourceLocation::current());

class Mutex {
public:
    class Guard {
    public:
        explicit Guard(Mutex& m) : mutex_(&m), uncaught_(std::uncaught_exceptions()) { m.m_.lock(); }
        ~Guard() {
            if (mutex_ == nullptr) return;
            if (std::uncaught_exceptions() > uncaught_) mutex_->poisoned_ = true;
            mutex_->m_.unlock();
        }
        Guard(Guard&& o) noexcept : mutex_(o.mutex_), uncaught_(o.uncaught_) { o.mutex_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;

    private:
        Mutex* mutex_;
        int uncaught_;
    };

    bool poisoned() const { return poisoned_; }

private:
    friend Guard lock(Mutex& m);
    std::mutex m_;
    bool poisoned_ = false;  // written and read only with m_ held
};

// Takes the mutex; a poisoned one is fatal ("mutex poisoned").
inline Mutex::Guard lock(Mutex& m) {
    Mutex::Guard g(m);
    if (m.poisoned_) fatal_internal_error("mutex poisoned");
    return g;
}

}  // namespace quilmet::hidpp
