#pragma once
// Dispatch queues: serial queues that run one work item at a time in submission order, the
// process's global concurrent queues by quality-of-service class, and the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quilmet::platform {

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    virtual void async(std::function<void()> work) = 0;
    // dispatch_sync: runs `work` on the queue and returns once it has run. Never call it from an
    // item of the same serial queue.
    virtual void sync(std::function<void()> work) = 0;
    virtual std::string label() const = 0;
};

enum class QosClass : std::uint32_t {
    UserInteractive = 0x21,
    UserInitiated = 0x19,
    Default = 0x15,
    Utility = 0x11,
    Background = 0x09,
};

class Dispatch {
public:
    virtual ~Dispatch() = default;
    // A serial queue with default attributes.
    virtual std::shared_ptr<DispatchQueue> create_serial_queue(std::string label) = 0;
    // The global concurrent queue of that class; null only if the platform has none.
    virtual std::shared_ptr<DispatchQueue> global_queue(QosClass qos) = 0;
    // The main queue, served by the main thread's run loop (dispatch_async_f on it).
    virtual std::shared_ptr<DispatchQueue> main_queue() = 0;
    // pthread_main_np: whether the calling thread is the main thread.
    virtual bool is_main_thread() = 0;
};

}  // namespace quilmet::platform
