#pragma once
// The device I/O gate: one process-wide "suspended" flag that the lifecycle sets across sleep and
// console-session switches, and that every part talking to devices reads without waiting.
// One sender, any number of receivers; each receiver sees the latest value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace quilmet::runtime {

namespace detail {
struct DeviceIoGateState;
}

class DeviceIoGateSender;

class DeviceIoGateReceiver {
public:
    DeviceIoGateReceiver(const DeviceIoGateReceiver& other);
    DeviceIoGateReceiver& operator=(const DeviceIoGateReceiver& other);
    DeviceIoGateReceiver(DeviceIoGateReceiver&& other) noexcept = default;
    DeviceIoGateReceiver& operator=(DeviceIoGateReceiver&& other) noexcept;
    ~DeviceIoGateReceiver();

    // Under the value's read lock; never waits for a change.
    bool suspended() const;
    std::uint64_t version() const;

private:
    friend class DeviceIoGateSender;
    friend DeviceIoGateReceiver subscribe_device_io_gate();
    friend std::pair<DeviceIoGateSender, DeviceIoGateReceiver> make_device_io_gate();
    explicit DeviceIoGateReceiver(std::shared_ptr<detail::DeviceIoGateState> state);
    std::shared_ptr<detail::DeviceIoGateState> state_;
};

class DeviceIoGateSender {
public:
    DeviceIoGateSender(DeviceIoGateSender&&) noexcept = default;
    DeviceIoGateSender& operator=(DeviceIoGateSender&&) noexcept = default;

    // Sets the flag; returns whether it changed (an unchanged value is not sent again).
    bool set_suspended(bool suspended);
    bool suspended() const;
    DeviceIoGateReceiver subscribe() const;
    std::size_t receiver_count() const;

private:
    friend std::pair<DeviceIoGateSender, DeviceIoGateReceiver> make_device_io_gate();
    friend DeviceIoGateSender& device_io_gate_sender();
    explicit DeviceIoGateSender(std::shared_ptr<detail::DeviceIoGateState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::DeviceIoGateState> state_;
};

// A gate of its own (tests, or a component that wants one outside the process-wide value).
std::pair<DeviceIoGateSender, DeviceIoGateReceiver> make_device_io_gate();

// The process-wide gate, created on first use and not suspended.
DeviceIoGateSender& device_io_gate_sender();
DeviceIoGateReceiver subscribe_device_io_gate();

// True when host device I/O is not suspended.
bool device_io_resumed_now(const DeviceIoGateReceiver& receiver);

}  // namespace quilmet::runtime
