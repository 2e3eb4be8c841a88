/*
 * Keeps a settable trust answer and runs the handlers of the watches placed on it. A watch puts
 * its handler into a state block shared with the simulator, so it can still deregister if it
 * outlives the simulator. Posting a notification runs the registered handlers on the posting
 * thread; a heartbeat runs its watch's handler from a thread of its own. Changing the answer runs
 * no handler, so a test sets it first and then posts or waits for a beat.
 */
#include "quilmet/platform/sim/accessibility.hpp"

#include <condition_variable>
#include <map>
#include <thread>

#include "quilmet/runtime/thread.hpp"

namespace quilmet::platform::sim {

struct SimAccessibility::State {
    mutable std::mutex mutex;
    bool trusted = true;
    // Used once: the next watch_trust_changes takes the message and clears it, so the call after
    // that succeeds.
    std::optional<std::string> watch_failure;
    std::optional<std::string> heartbeat_failure;
    std::map<std::uint64_t, std::function<void()>> handlers;
    std::uint64_t next_watch = 1;
    std::size_t heartbeats = 0;

    void notify_all() {
        // Handlers run from a copy with the mutex free, because one that asks trusted() or drops a
        // watch takes this same non-recursive mutex. A handler removed after the copy still runs
        // in this round.
        std::vector<std::function<void()>> handlers_now;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, h] : handlers) handlers_now.push_back(h);
        }
        for (auto& h : handlers_now) h();
    }
};

namespace {

class SimTrustWatch final : public TrustWatch {
  public:
    SimTrustWatch(std::shared_ptr<SimAccessibility::State> state, std::uint64_t id,
                  std::function<void()> handler)
        : state_(std::move(state)), id_(id), handler_(std::move(handler)) {}
    ~SimTrustWatch() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        // Waits for a handler in progress, so it must come before state_->mutex is taken: that
        // handler may need the mutex to finish.
        if (heartbeat_.joinable()) heartbeat_.join();
        std::lock_guard lock(state_->mutex);
        state_->handlers.erase(id_);
        if (started_) --state_->heartbeats;
    }

    Result<void, std::string> add_heartbeat(std::chrono::milliseconds period) override {
        {
            std::lock_guard lock(state_->mutex);
            if (auto failure = std::exchange(state_->heartbeat_failure, std::nullopt))
                return err(std::move(*failure));
            ++state_->heartbeats;
            started_ = true;
        }
        heartbeat_ = runtime::spawn_thread("sim-trust-heartbeat", [this, period] {
            std::unique_lock lock(mutex_);
            for (;;) {
                // True means stop, false means the period ran out. With a period of 50 ms the
                // first beat comes after about 50 ms, not at once.
                if (cv_.wait_for(lock, period, [&] { return stop_; })) return;
                // Unlocked so that the destructor can set stop_ during a long handler; the next
                // wait tests stop_ before it sleeps.
                lock.unlock();
                handler_();
                lock.lock();
            }
        });
        return {};
    }

  private:
    std::shared_ptr<SimAccessibility::State> state_;
    std::uint64_t id_;
    std::function<void()> handler_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool started_ = false;
    std::thread heartbeat_;
};

}  // namespace

SimAccessibility::SimAccessibility() : state_(std::make_shared<State>()) {}
SimAccessibility::~SimAccessibility() = default;

void SimAccessibility::set_trusted(bool trusted) {
    std::lock_guard lock(state_->mutex);
    state_->trusted = trusted;
}

bool SimAccessibility::trusted() const {
    std::lock_guard lock(state_->mutex);
    return state_->trusted;
}

void SimAccessibility::fail_watch(std::string error) {
    std::lock_guard lock(state_->mutex);
    state_->watch_failure = std::move(error);
}

void SimAccessibility::fail_heartbeat(std::string error) {
    std::lock_guard lock(state_->mutex);
    state_->heartbeat_failure = std::move(error);
}

void SimAccessibility::post_accessibility_api_notification() {
    calls_.record("sim.notification", "com.apple.accessibility.api");
    state_->notify_all();
}

void SimAccessibility::post_tcc_access_changed_notification() {
    calls_.record("sim.notification", "com.apple.tcc.access.changed");
    state_->notify_all();
}

std::size_t SimAccessibility::live_watches() const {
    std::lock_guard lock(state_->mutex);
    return state_->handlers.size();
}

std::size_t SimAccessibility::running_heartbeats() const {
    std::lock_guard lock(state_->mutex);
    return state_->heartbeats;
}

bool SimAccessibility::is_process_trusted() {
    calls_.record("AXIsProcessTrusted");
    return trusted();
}

bool SimAccessibility::is_process_trusted_with_prompt(bool prompt) {
    calls_.record("AXIsProcessTrustedWithOptions", prompt ? "prompt=true" : "prompt=false");
    return trusted();
}

Result<std::unique_ptr<TrustWatch>, std::string> SimAccessibility::watch_trust_changes(
    std::function<void()> handler) {
    calls_.record("watch_trust_changes");
    std::lock_guard lock(state_->mutex);
    // A failure returns before an id is taken or a handler stored, so live_watches() does not
    // change.
    if (auto failure = std::exchange(state_->watch_failure, std::nullopt)) return err(std::move(*failure));
    auto id = state_->next_watch++;
    state_->handlers[id] = handler;
    return std::unique_ptr<TrustWatch>(std::make_unique<SimTrustWatch>(state_, id, std::move(handler)));
}

}  // namespace quilmet::platform::sim
