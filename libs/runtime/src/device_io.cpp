#include "quilmet/runtime/device_io.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace quilmet::runtime {

namespace detail {
struct DeviceIoGateState {
    mutable std::shared_mutex mutex;
    bool suspended = false;
    std::uint64_t version = 0;
    std::atomic<std::size_t> receivers{0};
};
}  // namespace detail

DeviceIoGateReceiver::DeviceIoGateReceiver(std::shared_ptr<detail::DeviceIoGateState> state)
    : state_(std::move(state)) {
    state_->receivers.fetch_add(1, std::memory_order_relaxed);
}

DeviceIoGateReceiver::DeviceIoGateReceiver(const DeviceIoGateReceiver& other) : state_(other.state_) {
    if (state_) state_->receivers.fetch_add(1, std::memory_order_relaxed);
}

DeviceIoGateReceiver& DeviceIoGateReceiver::operator=(const DeviceIoGateReceiver& other) {
    if (this != &other) *this = DeviceIoGateReceiver(other);
    return *this;
}

DeviceIoGateReceiver& DeviceIoGateReceiver::operator=(DeviceIoGateReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) state_->receivers.fetch_sub(1, std::memory_order_relaxed);
        state_ = std::move(other.state_);
    }
    return *this;
}

DeviceIoGateReceiver::~DeviceIoGateReceiver() {
    if (state_) state_->receivers.fetch_sub(1, std::memory_order_relaxed);
}

bool DeviceIoGateReceiver::suspended() const {
    std::shared_lock lock(state_->mutex);
    return state_->suspended;
}

std::uint64_t DeviceIoGateReceiver::version() const {
    std::shared_lock lock(state_->mutex);
    return state_->version;
}

bool DeviceIoGateSender::set_suspended(bool suspended) {
    std::unique_lock lock(state_->mutex);
    if (state_->suspended == suspended) return false;
    state_->suspended = suspended;
    ++state_->version;
    return true;
}

bool DeviceIoGateSender::suspended() const {
    std::shared_lock lock(state_->mutex);
    return state_->suspended;
}

DeviceIoGateReceiver DeviceIoGateSender::subscribe() const { return DeviceIoGateReceiver(state_); }

std::size_t DeviceIoGateSender::receiver_count() const { return state_->receivers.load(std::memory_order_relaxed); }

std::pair<DeviceIoGateSender, DeviceIoGateReceiver> make_device_io_gate() {
    auto state = std::make_shared<detail::DeviceIoGateState>();
    DeviceIoGateReceiver rx(state);
    return {DeviceIoGateSender(std::move(state)), std::move(rx)};
}

DeviceIoGateSender& device_io_gate_sender() {
    static DeviceIoGateSender sender(std::make_shared<detail::DeviceIoGateState>());
    return sender;
}

DeviceIoGateReceiver subscribe_device_io_gate() { return device_io_gate_sender().subscribe(); }

bool device_io_resumed_now(const DeviceIoGateReceiver& receiver) { return !receiver.suspended(); }

}  // namespace quilmet::runtime
