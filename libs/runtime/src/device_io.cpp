#include "quilmet/runtime/device_io.hpp"

#include <asio/use_awaitable.hpp>

namespace quilmet::runtime {

std::pair<DeviceIoGateSender, DeviceIoGateReceiver> make_device_io_gate() { return watch(false); }

DeviceIoGateSender& device_io_gate_sender() {
    static DeviceIoGateSender sender(false);
    return sender;
}

DeviceIoGateReceiver subscribe_device_io_gate() { return device_io_gate_sender().subscribe(); }

bool set_device_io_suspended(DeviceIoGateSender& sender, bool suspended) {
    return sender.send_if_modified([suspended](bool& value) {
        if (value == suspended) return false;
        value = suspended;
        return true;
    });
}

bool device_io_resumed_now(const DeviceIoGateReceiver& receiver) { return !*receiver.borrow(); }

asio::awaitable<std::optional<bool>> wait_device_io_change(DeviceIoGateReceiver& receiver) {
    // The wait registers before it compares versions, so a change between the two is not lost.
    const bool changed = co_await receiver.async_changed(asio::use_awaitable);
    if (!changed) co_return std::nullopt;
    co_return device_io_resumed_now(receiver);
}

asio::awaitable<bool> wait_device_io_resumed(DeviceIoGateReceiver& receiver) {
    if (device_io_resumed_now(receiver)) co_return true;
    for (;;) {
        // Only a fresh read decides: a change back to suspended keeps the wait going.
        auto change = co_await wait_device_io_change(receiver);
        if (!change) co_return false;
        if (device_io_resumed_now(receiver)) co_return true;
    }
}

}  // namespace quilmet::runtime
