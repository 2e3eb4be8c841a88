#pragma once
// Coroutines on an io_context of their own thread, while the test holds and releases what they
// wait for on its own thread.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>
#include <thread>

#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::testing {

class IoThread {
public:
    IoThread() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
    ~IoThread() {
        work_.reset();
        runner_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    template <class T>
    Spawned<T> start(asio::awaitable<T> op) {
        std::promise<Spawned<T>> made;
        asio::post(io_, [&] { made.set_value(spawn(io_, std::move(op))); });
        return made.get_future().get();
    }
    // Waits until the io_context has run everything queued so far.
    void settle() {
        std::promise<void> done;
        asio::post(io_, [&] { done.set_value(); });
        done.get_future().get();
    }
    // Read on the io_context's thread, where the coroutine finishes.
    template <class T>
    bool ready(Spawned<T>& s) {
        std::promise<bool> ready;
        asio::post(io_, [&] { ready.set_value(s.ready()); });
        return ready.get_future().get();
    }
    template <class T>
    T finish(Spawned<T>& s) {
        while (!ready(s)) std::this_thread::yield();
        return s.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
};

}  // namespace quilmet::testing
