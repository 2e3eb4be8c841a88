#pragma once
// The simulated HID++ hardware plugged into the stand-in HID layer: each SimNode answers the
// reports written to its HID node, its answers and notifications arrive as input reports, a
// disconnect detaches the node, and delayed reports are delivered by a timer on the given clock
// (with a manual clock: when the test advances it; deliver_due() delivers at once).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/platform/sim/litra.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::platform::sim::hidpp {

class ControlChannel;

struct AttachedNode {
    std::uint64_t registry_entry_id = 0;
    std::shared_ptr<SimNode> node;         // null for a list-only node or a light
    std::shared_ptr<SimLitraLight> light;  // a light's report node only
};

class SimHardware {
  public:
    SimHardware(std::shared_ptr<SimHid> hid, std::shared_ptr<const runtime::Clock> clock);
    ~SimHardware();
    SimHardware(const SimHardware&) = delete;
    SimHardware& operator=(const SimHardware&) = delete;

    // Attaches a HID node answered by `node`; returns its registry entry id.
    std::uint64_t attach(std::shared_ptr<SimNode> node, NodeSpec spec);
    // A node with properties only, nothing answers its writes.
    std::uint64_t attach_list_only(NodeSpec spec);
    // A light's report node, its writes taken by `light`.
    std::uint64_t attach_light(std::shared_ptr<SimLitraLight> light, NodeSpec spec);

    std::shared_ptr<SimNode> node(std::uint64_t registry_entry_id) const;
    std::vector<AttachedNode> nodes() const;
    // The properties a node was attached with.
    std::optional<PropertyMap> properties(std::uint64_t registry_entry_id) const;
    // Takes a node off the bus (its removal callbacks run) and plugs it back in under the same
    // id, with the state its model has; false for an unknown node or one already in that state.
    bool unplug(std::uint64_t registry_entry_id);
    bool plug_in(std::uint64_t registry_entry_id);
    // Delivers what every node has due now.
    void deliver_due();

    const std::shared_ptr<SimHid>& hid() const { return hid_; }
    // The control channel lives as long as the hardware it drives.
    void keep_control_channel(std::unique_ptr<ControlChannel> channel);
    const std::shared_ptr<const runtime::Clock>& clock() const { return clock_; }

  private:
    struct Timers;

    std::shared_ptr<SimHid> hid_;
    std::shared_ptr<const runtime::Clock> clock_;
    std::shared_ptr<Timers> timers_;
    mutable std::mutex mutex_;
    std::vector<AttachedNode> nodes_;
    std::map<std::uint64_t, NodeSpec> specs_;
    std::set<std::uint64_t> unplugged_;
    std::unique_ptr<ControlChannel> control_;  // stopped first
};

}  // namespace quilmet::platform::sim::hidpp
