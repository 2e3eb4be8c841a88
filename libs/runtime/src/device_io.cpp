#include "quilmet/runtime/device_io.hpp"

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

}  // namespace quilmet::runtime
