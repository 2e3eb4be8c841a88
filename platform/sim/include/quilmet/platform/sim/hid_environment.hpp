#pragma once
// A simulated HID layer and dispatch area installed for the lifetime of a test, with the serial
// queue "korvane" that the HID backend runs its callbacks on.

#include <memory>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/dispatch.hpp"
#include "quilmet/platform/sim/hid.hpp"

namespace quilmet::platform::sim {

struct SimHidEnvironment {
    std::shared_ptr<SimDispatch> dispatch = std::make_shared<SimDispatch>();
    std::shared_ptr<SimHid> hid = std::make_shared<SimHid>();
    ScopedInstall<Dispatch> install_dispatch{dispatch};
    ScopedInstall<Hid> install_hid{hid};
    std::shared_ptr<DispatchQueue> queue = dispatch->create_serial_queue("korvane");

    // Waits for every queued HID callback and global-queue work item.
    void drain() {
        hid->drain();
        dispatch->drain_all();
        hid->drain();
    }
};

}  // namespace quilmet::platform::sim
