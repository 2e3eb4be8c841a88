/*
 * Runs submitted work on real threads behind three kinds of queue: one worker in order, a pool
 * that grows on demand, and a loop served by whichever thread calls serve. SimDispatch hands the
 * queues out and decides which of them plays the main queue. Waiting calls are built on async plus
 * a completion signal. The workers of the first two kinds share ownership of their queue's state,
 * so a worker can finish even after the queue object is gone.
 */
#include "quilmet/platform/sim/dispatch.hpp"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "quilmet/runtime/thread.hpp"

namespace quilmet::platform::sim {

// The mutex guards the fields, and one condition variable serves the worker, the constructor and
// drain alike, which is why the notifications on it go to all waiters.
struct SimSerialQueue::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> items;
    std::size_t submitted = 0;
    std::size_t executed = 0;
    bool stop = false;
    std::thread::id worker;
};

SimSerialQueue::SimSerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    // The thread captures the shared state rather than this, because it may outlive the queue
    // object.
    auto state = state_;
    thread_ = runtime::spawn_thread(label_, [state] {
        std::unique_lock lock(state->mutex);
        state->worker = std::this_thread::get_id();
        state->cv.notify_all();
        for (;;) {
            state->cv.wait(lock, [&] { return state->stop || !state->items.empty(); });
            // Stop alone does not end the loop: items still queued at destruction run first.
            if (state->items.empty()) return;  // stopped and drained
            auto work = std::move(state->items.front());
            state->items.pop_front();
            // Work runs unlocked so that it can submit to this same queue.
            lock.unlock();
            runtime::run_guarded(work);
            // The closure is destroyed before the item counts as executed, so what it captured is
            // released by the time drain returns, and destructors run without the lock held.
            work = nullptr;
            lock.lock();
            ++state->executed;
            state->cv.notify_all();
        }
    });
    // Waits until the worker has stored its id, which lets on_queue read that field later without
    // locking.
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->worker != std::thread::id{}; });
}

SimSerialQueue::~SimSerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->cv.notify_all();
    // A thread cannot join itself, so this case needs the detach.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last reference went on the queue's own thread
    } else {
        thread_.join();
    }
}

void SimSerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->items.push_back(std::move(work));
        ++state_->submitted;
    }
    state_->cv.notify_all();
}

namespace {

// Submits `work` through `submit` and waits until it has run.
template <class Submit>
void run_and_wait(Submit&& submit, std::function<void()> work) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared between the waiter and the closure, because the waiter may wake and return while the
    // worker is still inside notify_all.
    auto done = std::make_shared<Done>();
    submit([done, work = std::move(work)] {
        runtime::run_guarded(work);
        {
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
}

}  // namespace

// Called from the queue's own worker, the work runs at once, ahead of anything queued; waiting
// there would block the only thread able to run it.
void SimSerialQueue::sync(std::function<void()> work) {
    if (on_queue()) {
        runtime::run_guarded(work);
        return;
    }
    run_and_wait([this](std::function<void()> item) { async(std::move(item)); }, std::move(work));
}

// Waits for the items submitted so far, not for later ones: with 5 submitted and 3 executed it
// returns once 5 are done, even if a sixth has arrived. On the worker itself it returns
// immediately, since the running item is not yet counted.
void SimSerialQueue::drain() {
    std::unique_lock lock(state_->mutex);
    if (state_->worker == std::this_thread::get_id()) return;
    auto target = state_->submitted;
    state_->cv.wait(lock, [&] { return state_->executed >= target; });
}

bool SimSerialQueue::on_queue() const {
    return state_->worker == std::this_thread::get_id();
}

std::size_t SimSerialQueue::executed() const {
    std::lock_guard lock(state_->mutex);
    return state_->executed;
}

// Workers sleep on cv and drain sleeps on done_cv. The pending count covers queued and running
// items, so an empty items list does not mean the work is finished.
struct SimGlobalQueue::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable done_cv;
    std::deque<std::function<void()>> items;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t pending = 0;
    std::size_t executed = 0;
    bool stop = false;

    void worker() {
        std::unique_lock lock(mutex);
        for (;;) {
            // Counts as idle until it has woken and holds the lock again, so a worker already
            // notified still looks idle to async.
            ++idle;
            cv.wait(lock, [&] { return stop || !items.empty(); });
            --idle;
            if (items.empty()) return;
            auto work = std::move(items.front());
            items.pop_front();
            lock.unlock();
            runtime::run_guarded(work);
            work = nullptr;
            lock.lock();
            --pending;
            ++executed;
            done_cv.notify_all();
        }
    }
};

SimGlobalQueue::SimGlobalQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {}

// The threads are swapped out so that joining happens without the lock, which the workers need in
// order to run the remaining items and leave.
SimGlobalQueue::~SimGlobalQueue() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        threads.swap(state_->threads);
    }
    state_->cv.notify_all();
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // the last reference went on this worker; it ends on its shared state
        } else {
            t.join();
        }
    }
}

// Idle workers are compared with the queue length, not with zero, because a notified worker may
// not have taken its item yet. With one idle worker, a first item starts no thread, but a second
// one arriving before the wake-up gives 1 < 2 and starts one.
void SimGlobalQueue::async(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(std::move(work));
    ++state_->pending;
    // A blocked item must never hold up another: grow the pool when nobody is idle.
    if (state_->idle < state_->items.size()) {
        try {
            state_->threads.push_back(runtime::spawn_thread(label_, [state = state_] { state->worker(); }));
        } catch (const std::system_error&) {
            // As the system's pool does at its limit: the item waits for a worker to come free.
        }
    }
    // Waking one is enough, as only workers wait on this variable.
    state_->cv.notify_one();
}

void SimGlobalQueue::sync(std::function<void()> work) {
    run_and_wait([this](std::function<void()> item) { async(std::move(item)); }, std::move(work));
}

// Waits for the pending count to reach zero, so items added meanwhile prolong it. It must not be
// called from an item of this queue, whose own count would keep it waiting.
void SimGlobalQueue::drain() {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->pending == 0; });
}

std::size_t SimGlobalQueue::executed() const {
    std::lock_guard lock(state_->mutex);
    return state_->executed;
}

std::shared_ptr<DispatchQueue> SimDispatch::create_serial_queue(std::string label) {
    calls_.record("create_serial_queue", label);
    auto queue = std::make_shared<SimSerialQueue>(std::move(label));
    std::lock_guard lock(mutex_);
    // The list holds weak references for drain_all, and dead ones are dropped here so that it does
    // not grow with every queue ever made.
    std::erase_if(serial_, [](const auto& w) { return w.expired(); });
    serial_.push_back(queue);
    return queue;
}

std::shared_ptr<DispatchQueue> SimDispatch::global_queue(QosClass qos) {
    calls_.record("global_queue", fmt::format("0x{:x}", static_cast<std::uint32_t>(qos)));
    return sim_global_queue(qos);
}

// Creates one queue per class on first request and returns the same one afterwards, or null while
// the queues are set absent.
std::shared_ptr<SimGlobalQueue> SimDispatch::sim_global_queue(QosClass qos) {
    std::lock_guard lock(mutex_);
    if (global_absent_) return nullptr;
    auto& q = global_[qos];
    if (!q)
        q = std::make_shared<SimGlobalQueue>(fmt::format("global-0x{:x}", static_cast<std::uint32_t>(qos)));
    return q;
}

void SimRunLoopQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    cv_.notify_all();
}

// On the serving thread the work runs in place; elsewhere the call blocks until some thread serves
// the loop.
void SimRunLoopQueue::sync(std::function<void()> work) {
    bool serving = false;
    {
        std::lock_guard lock(mutex_);
        serving = serving_ == std::this_thread::get_id();
    }
    if (serving) {
        work();
        return;
    }
    run_and_wait([this](std::function<void()> item) { async(std::move(item)); }, std::move(work));
}

void SimRunLoopQueue::serve() {
    std::unique_lock lock(mutex_);
    // Keeping the earlier id lets an item call serve again: when the inner loop stops, the outer
    // one is still marked as serving.
    const auto previous = std::exchange(serving_, std::this_thread::get_id());
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || !items_.empty(); });
        // Stop is checked before the items, so whatever is left stays queued for the next serve.
        // Clearing the flag makes it end one serve only, and a stop made beforehand ends the next
        // serve at once.
        if (stop_) {
            stop_ = false;
            serving_ = previous;
            return;
        }
        auto work = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
        ++executed_;
    }
}

void SimRunLoopQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
}

// Leaves out the item being run, which has already been taken from the list.
std::size_t SimRunLoopQueue::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t SimRunLoopQueue::executed() const {
    std::lock_guard lock(mutex_);
    return executed_;
}

SimDispatch::SimDispatch(SimMainThread mode) : mode_(mode) {}

SimDispatch::~SimDispatch() {
    // The main queue's destructor joins its worker, which would never finish while a blocking item
    // was still waiting.
    unblock_main_queue();
}

std::shared_ptr<SimRunLoopQueue> SimDispatch::sim_run_loop_queue() {
    return run_loop_main_;
}

std::shared_ptr<SimSerialQueue> SimDispatch::sim_main_queue() {
    std::lock_guard lock(mutex_);
    if (!main_) main_ = std::make_shared<SimSerialQueue>("main");
    return main_;
}

std::shared_ptr<DispatchQueue> SimDispatch::main_queue() {
    calls_.record("main_queue");
    if (mode_ == SimMainThread::ProcessMain) return run_loop_main_;
    return sim_main_queue();
}

bool SimDispatch::is_main_thread() {
    if (mode_ == SimMainThread::ProcessMain) {
        std::lock_guard lock(mutex_);
        // As pthread_main_np: the process's initial thread.
        return !main_denied_ && ::syscall(SYS_gettid) == ::getpid();
    }
    // Fetched before locking because sim_main_queue takes mutex_ itself.
    auto queue = sim_main_queue();
    std::lock_guard lock(mutex_);
    return !main_denied_ && queue->on_queue();
}

// Occupies the serial main queue with an item that waits for unblock_main_queue, so later items
// pile up behind it. It does not wait for that item to start, and a repeated call while blocked
// adds nothing.
void SimDispatch::block_main_queue() {
    {
        std::lock_guard lock(blocker_->mutex);
        if (blocker_->blocked) return;
        blocker_->blocked = true;
    }
    sim_main_queue()->async([blocker = blocker_] {
        std::unique_lock lock(blocker->mutex);
        blocker->cv.wait(lock, [&] { return !blocker->blocked; });
    });
}

void SimDispatch::unblock_main_queue() {
    {
        std::lock_guard lock(blocker_->mutex);
        blocker_->blocked = false;
    }
    blocker_->cv.notify_all();
}

void SimDispatch::set_main_thread_denied(bool denied) {
    std::lock_guard lock(mutex_);
    main_denied_ = denied;
}

// Affects later lookups only; queues already handed out keep working.
void SimDispatch::set_global_queue_absent(bool absent) {
    std::lock_guard lock(mutex_);
    global_absent_ = absent;
}

// Collects strong references under the lock and drains without it, so running work can still call
// back into this object. It makes a single pass, serial queues first, so work that a global item
// then posts to a serial queue may remain. The main queues are not included.
void SimDispatch::drain_all() {
    std::vector<std::shared_ptr<SimSerialQueue>> serial;
    std::vector<std::shared_ptr<SimGlobalQueue>> global;
    {
        std::lock_guard lock(mutex_);
        for (auto& w : serial_) {
            if (auto q = w.lock()) serial.push_back(std::move(q));
        }
        for (auto& [qos, q] : global_) global.push_back(q);
    }
    for (auto& q : serial) q->drain();
    for (auto& q : global) q->drain();
}

}  // namespace quilmet::platform::sim
