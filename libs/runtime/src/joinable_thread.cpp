/*
 * Runs a body on a named thread and hands any exception it throws to whoever joins.
 */
#include "quilmet/runtime/joinable_thread.hpp"

#include "quilmet/runtime/panic.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::runtime {

JoinableThread::~JoinableThread() {
    if (thread_.joinable()) thread_.detach();
}

std::exception_ptr JoinableThread::join() {
    if (!thread_.joinable()) return nullptr;
    thread_.join();
    // Read only after the join, once the thread can no longer write it.
    return panic_ ? *panic_ : nullptr;
}

void JoinableThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

JoinableThread spawn_joinable_thread(std::string name, std::function<void()> body) {
    detail::check_spawn_allowed(name);
    JoinableThread t;
    // The slot is shared with the thread so that it outlives this object when the thread is
    // detached and fails later.
    t.panic_ = std::make_shared<std::exception_ptr>();
    t.thread_ = std::thread([name = std::move(name), body = std::move(body), panic = t.panic_] {
        set_current_thread_name(name);
        try {
            body();
        } catch (...) {
            *panic = std::current_exception();
            run_panic_hook(*panic);
        }
    });
    return t;
}

}  // namespace quilmet::runtime
