/*
 * Adapts the device backend and the inventory probing pass to the port interfaces that the
 * watchers call. The factory moves each setup it is given into a new ports object, whose one
 * InventoryState is handed to every probing pass, so what a pass leaves there is what the next
 * pass and the flag getters see. Factory and ports keep only the address of the clock, which must
 * therefore outlive both.
 */
#include "quilmet/agent-core/watchers/inventory_ports.hpp"

#include <utility>

#include "quilmet/device/inventory/pass.hpp"

namespace quilmet::agent_core::watchers {

namespace {

class BackendHotplugWatch final : public HotplugWatch {
public:
    explicit BackendHotplugWatch(korvane::HotplugStream stream) : stream_(std::move(stream)) {}
    std::optional<std::optional<korvane::HotplugEvent>> poll_next(runtime::Waker waker) override {
        auto event = stream_.poll_next(std::move(waker));
        if (!event) return std::nullopt;
        // Wrapping the value explicitly keeps the outer optional engaged whatever the inner one
        // holds, so a caller can tell this result from the empty return above.
        return std::optional<korvane::HotplugEvent>(*event);
    }

private:
    korvane::HotplugStream stream_;
};

class DeviceInventoryPorts final : public InventoryPorts {
public:
    DeviceInventoryPorts(InventoryStateSetup setup, const runtime::Clock& clock) {
        state_.backend = std::move(setup.backend);
        // The setup's probe_cache becomes the state's store, while the state's own probe_cache is
        // filled from warm_cache: the two like-named members are different things.
        state_.store = std::move(setup.probe_cache);
        state_.probe_cache.merge(setup.warm_cache);
        state_.event_sender = std::move(setup.hid_events);
        state_.route_table = std::move(setup.route_table);
        state_.clock = &clock;
    }

    asio::awaitable<Result<std::vector<core::hid::ReceiverInfo>, device::RouteOpenError>> probe_inventory() override {
        auto pass = co_await device::probe_inventory(state_);
        // A failed pass is wrapped as the Hid alternative of the route-open error.
        if (!pass) co_return err(device::RouteOpenError(device::RouteOpenError::Hid{std::move(pass).error()}));
        co_return std::move(*pass);
    }
    bool repair_requested() const override { return state_.repair_pending; }
    bool snapshot_flag() const override { return state_.unsettled; }
    bool nodes_replugged() const override { return state_.replugged; }
    asio::awaitable<Result<std::vector<hid::HidNodeInfo>, hid::NodeIoError>> enumerate_nodes() override {
        co_return co_await state_.backend->enumerate_all_nodes();
    }
    Result<std::unique_ptr<HotplugWatch>, device::RouteOpenError> watch_hid_devices() override {
        return hotplug_watch(state_.backend->watch_hid_devices());
    }

private:
    device::InventoryState state_;
};

}  // namespace

std::unique_ptr<HotplugWatch> hotplug_watch(korvane::HotplugStream stream) {
    return std::make_unique<BackendHotplugWatch>(std::move(stream));
}

InventoryPortsFactory device_inventory_ports(const runtime::Clock& clock) {
    return [&clock](InventoryStateSetup setup) -> std::unique_ptr<InventoryPorts> {
        return std::make_unique<DeviceInventoryPorts>(std::move(setup), clock);
    };
}

}  // namespace quilmet::agent_core::watchers
