#pragma once
// The inventory watcher's HID side as the agent runs it: the device library's probe pass over
// its own inventory state, the backend's full node list and its hot-plug watch.

#include <memory>

#include "quilmet/agent-core/watchers/inventory.hpp"
#include "quilmet/korvane/manager.hpp"

namespace quilmet::agent_core::watchers {

// The backend's stream, which never ends.
std::unique_ptr<HotplugWatch> hotplug_watch(korvane::HotplugStream stream);

// The ports factory for InventoryDeps: fills the pass's state from the setup (the backend, the
// store, the warm cache, the event sender; the default budgets) on `clock`.
InventoryPortsFactory device_inventory_ports(const runtime::Clock& clock = runtime::real_clock());

}  // namespace quilmet::agent_core::watchers
