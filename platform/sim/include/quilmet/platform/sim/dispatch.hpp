#pragma once
// The stand-in dispatch area: each serial queue is one named thread (its label); each global
// queue is a pool that grows whenever no worker is idle, so a work item that blocks (a held
// report write) never stalls another. Tests wait for queued work with drain().
// The main queue is served by one thread of its own ("main"), which is the main thread; a test can
// block it (block_main_queue) and let it go again, or have it run its items while answering that it
// is not the main thread.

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

class SimDispatch final : public Dispatch {
public:
    ~SimDispatch() override;
    std::shared_ptr<DispatchQueue> create_serial_queue(std::string label) override;
    std::shared_ptr<DispatchQueue> global_queue(QosClass qos) override;
    std::shared_ptr<DispatchQueue> main_queue() override;
    bool is_main_thread() override;

    // The main queue stops serving until unblocked (items queued meanwhile run afterwards).
    void block_main_queue();
    void unblock_main_queue();
    void set_main_thread_denied(bool denied);
    std::shared_ptr<SimSerialQueue> sim_main_queue();

    // Test controls.
    void set_global_queue_absent(bool absent);
    std::shared_ptr<SimGlobalQueue> sim_global_queue(QosClass qos);
    // Drains every serial queue still alive and every global queue.
    void drain_all();
    CallLog& calls() { return calls_; }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<SimSerialQueue>> serial_;
    std::map<QosClass, std::shared_ptr<SimGlobalQueue>> global_;
    bool global_absent_ = false;
    std::shared_ptr<SimSerialQueue> main_;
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
