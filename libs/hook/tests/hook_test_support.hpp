#pragma once
// Starting the tap thread (and a whole hook) the way the input runtime does, with a handler that
// records what reaches it.

#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "quilmet/hook/shutdown.hpp"
#include "quilmet/hook/tap_thread.hpp"
#include "quilmet/hook/thread_spawn.hpp"
#include "quilmet/hook/watchdog.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::hook::test {

class RecordingHandler {
public:
    HookEventHandler handler() {
        return std::make_shared<const std::function<TapDecision(HookEvent)>>([this](HookEvent e) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
            return answer_;
        });
    }
    void answer(TapDecision d) {
        std::lock_guard lock(mutex_);
        answer_ = d;
    }
    std::vector<HookEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<HookEvent> events_;
    TapDecision answer_ = TapDecision::Pass;
};

// The callback watchdog is detached: it lets go of the record within one look after the tap stopped.
// Tests wait for that, so that no thread outlives them.
inline void wait_for_last_reference(const std::shared_ptr<HookLifecycle>& lifecycle) {
    while (lifecycle && lifecycle.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct TapThread {
    runtime::JoinableThread thread;
    std::optional<runtime::OneshotReceiver<platform::RunLoopRef>> ready;
    std::shared_ptr<HookLifecycle> lifecycle;

    TapThread() = default;
    TapThread(TapThread&&) = default;
    ~TapThread() {
        if (thread.joinable()) (void)thread.join();
        wait_for_last_reference(lifecycle);
    }
};

inline TapThread start_tap_thread(HookEventHandler handler, bool keep_receiver = true,
                                  std::shared_ptr<HookLifecycle> lifecycle = nullptr) {
    TapThread t;
    t.lifecycle = lifecycle ? std::move(lifecycle) : std::make_shared<HookLifecycle>(runtime::real_clock());
    auto [tx, rx] = runtime::oneshot<platform::RunLoopRef>();
    if (keep_receiver) t.ready.emplace(std::move(rx));
    else {
        auto dropped = std::move(rx);
    }
    t.thread = runtime::spawn_joinable_thread(
        "quilmet-hook", [handler = std::move(handler), tx = std::make_shared<decltype(tx)>(std::move(tx)),
                         lifecycle = t.lifecycle]() mutable {
            run_input_hook_thread(std::move(handler), std::move(*tx), lifecycle);
        });
    return t;
}

// A running hook with both threads, or nullopt when the tap thread ended without its run loop.
inline std::optional<HookHandle> start_hook(HookEventHandler handler) {
    auto tap = start_tap_thread(std::move(handler));
    auto parker = std::make_shared<runtime::Parker>();
    auto watchdog = spawn_joinable_hook_thread("quilmet-hook-lifecycle-watchdog", [lifecycle = tap.lifecycle, parker] {
        run_hook_lifecycle_watchdog(lifecycle, parker);
    });
    auto run_loop = tap.ready->recv();
    if (!run_loop) {
        (void)tap.thread.join();
        parker->unpark();
        (void)watchdog.join();
        return std::nullopt;
    }
    return HookHandle{std::move(tap.thread), std::move(watchdog), parker, std::move(tap.lifecycle),
                      RetainedRunLoop(*run_loop)};
}

}  // namespace quilmet::hook::test
