#pragma once
// The stand-in dispatch area: each serial queue is one named thread (its label); each global
// queue is a pool that grows whenever no worker is idle, so a work item that blocks (a held
// report write) never stalls another. Tests wait for queued work with drain().
// The main queue has two modes. By default it is served by one thread of its own ("main"), which is
// the main thread; a test can block it (block_main_queue) and let it go again, or have it run its
// items while answering that it is not the main thread. In the process-main mode (the agent's own
// run, and tests of the AppKit loop) the process's initial thread is the main thread, as on the
// system: jobs wait on the main queue until that thread serves it from the AppKit loop.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/platform/dispatch.hpp"
#include "quilmet/platform/sim/call_log.hpp"

namespace quilmet::platform::sim {

class SimSerialQueue final : public DispatchQueue {
  public:
    explicit SimSerialQueue(std::string label);
    ~SimSerialQueue() override;
    SimSerialQueue(const SimSerialQueue&) = delete;
    SimSerialQueue& operator=(const SimSerialQueue&) = delete;

    void async(std::function<void()> work) override;
    // From an item of this queue it runs `work` at once instead of hanging as the system would.
    void sync(std::function<void()> work) override;
    std::string label() const override { return label_; }

    // Waits until every item submitted before the call has run. On the queue's own thread it
    // returns at once.
    void drain();
    bool on_queue() const;
    std::size_t executed() const;

  private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class SimGlobalQueue final : public DispatchQueue {
  public:
    explicit SimGlobalQueue(std::string label);
    ~SimGlobalQueue() override;  // joins every item's thread
    void async(std::function<void()> work) override;
    void sync(std::function<void()> work) override;
    std::string label() const override { return label_; }
    // Waits until every submitted item has finished.
    void drain();
    std::size_t executed() const;

  private:
    // Shared with the workers: one may outlive the queue when the last reference goes on it.
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
};

// A main queue with no thread of its own: jobs wait until a thread serves them.
class SimRunLoopQueue final : public DispatchQueue {
  public:
    void async(std::function<void()> work) override;
    // On the serving thread it runs at once; elsewhere it waits until a serve() has run it.
    void sync(std::function<void()> work) override;
    std::string label() const override { return "main"; }

    // Runs jobs on the calling thread, in posting order, until stop(); jobs posted before the call
    // run first. An exception leaving a job leaves serve() (on the system it would end the process).
    void serve();
    // Makes serve() return once the job it runs now (if any) has finished; jobs still queued wait
    // for the next serve(). A stop with nobody serving holds for the next serve().
    void stop();
    std::size_t pending() const;
    std::size_t executed() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_;
    std::size_t executed_ = 0;
    bool stop_ = false;
    std::thread::id serving_;
};

enum class SimMainThread : std::uint8_t { OwnThread, ProcessMain };

class SimDispatch final : public Dispatch {
  public:
    explicit SimDispatch(SimMainThread mode = SimMainThread::OwnThread);
    ~SimDispatch() override;
    std::shared_ptr<DispatchQueue> create_serial_queue(std::string label) override;
    std::shared_ptr<DispatchQueue> global_queue(QosClass qos) override;
    std::shared_ptr<DispatchQueue> main_queue() override;
    bool is_main_thread() override;

    // The main queue stops serving until unblocked (items queued meanwhile run afterwards).
    void block_main_queue();
    void unblock_main_queue();
    void set_main_thread_denied(bool denied);
    // The own-thread main queue (OwnThread mode).
    std::shared_ptr<SimSerialQueue> sim_main_queue();
    // The served main queue (ProcessMain mode).
    std::shared_ptr<SimRunLoopQueue> sim_run_loop_queue();
    SimMainThread main_thread_mode() const { return mode_; }

    // Test controls.
    void set_global_queue_absent(bool absent);
    std::shared_ptr<SimGlobalQueue> sim_global_queue(QosClass qos);
    // Drains every serial queue still alive and every global queue.
    void drain_all();
    CallLog& calls() { return calls_; }

  private:
    const SimMainThread mode_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<SimSerialQueue>> serial_;
    std::map<QosClass, std::shared_ptr<SimGlobalQueue>> global_;
    bool global_absent_ = false;
    std::shared_ptr<SimSerialQueue> main_;
    std::shared_ptr<SimRunLoopQueue> run_loop_main_ = std::make_shared<SimRunLoopQueue>();
    struct Blocker {
        std::mutex mutex;
        std::condition_variable cv;
        bool blocked = false;
    };
    std::shared_ptr<Blocker> blocker_ = std::make_shared<Blocker>();
    bool main_denied_ = false;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
