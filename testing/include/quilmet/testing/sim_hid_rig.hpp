#pragma once
// A real HID backend over the simulated HID environment and its simulated HID++ hardware, on a
// manual clock, with lock and lease files in a temporary folder: the base of fixtures that open
// simulated devices the way the agent does. Link quilmet-testing-hid to use it.

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/software_id.hpp"
#include "quilmet/korvane/manager.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::testing {

struct SimHidRig {
    explicit SimHidRig(std::string_view folder) : tmp(folder) {}

    TempDir tmp;
    std::filesystem::path lock_dir = tmp.path() / "quilmet-locks";
    ManualClock clock;
    platform::sim::SimHidEnvironment env;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    // The hardware reads the rig's clock without owning it.
    platform::sim::hidpp::SimHardware hardware{env.hid,
                                               std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock)};
    std::shared_ptr<hid::HidBackend> backend =
        std::make_shared<hid::HidBackend>(korvane::HidManager::create(env.hid, env.queue), gate.second, nullptr,
                                          hid::SoftwareIdLeaseTable::over_directory(lock_dir));
    std::vector<platform::sim::hidpp::AttachedNode> nodes;
};

}  // namespace quilmet::testing
