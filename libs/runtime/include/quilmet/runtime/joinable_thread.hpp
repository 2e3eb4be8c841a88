#pragma once
// A named thread whose end by an escaping exception is seen where it is joined: the exception is
// handed to the panic hook when it happens and handed to the joiner.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quilmet::runtime {

class JoinableThread {
public:
    JoinableThread() = default;
    JoinableThread(JoinableThread&&) noexcept = default;
    JoinableThread& operator=(JoinableThread&&) noexcept = default;
    ~JoinableThread();  // detaches a thread nobody joined

    bool joinable() const { return thread_.joinable(); }
    // Waits for the thread; the exception that ended it, or null when it returned.
    std::exception_ptr join();
    void detach();

private:
    friend JoinableThread spawn_joinable_thread(std::string name, std::function<void()> body);
    std::thread thread_;
    std::shared_ptr<std::exception_ptr> panic_;
};

// Starts a thread called `name`; throws std::system_error when no thread can be started.
JoinableThread spawn_joinable_thread(std::string name, std::function<void()> body);

}  // namespace quilmet::runtime
