/*
 * Turns raw HID nodes into device records for Litra lights. detect_standalone_devices lists the
 * backend's nodes and hands them to detect_litra_lights, which does no I/O of its own. Nodes that
 * match no model are skipped, so an empty list is a normal success, while a failed enumeration is
 * passed on as the error.
 */
#include "quilmet/device/inventory/standalone.hpp"

#include <optional>
#include <string>
#include <utility>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/channel/route.hpp"
#include "quilmet/device/write/litra.hpp"

namespace quilmet::device {

namespace {

core::config::LightValueRange checked_range(std::uint16_t min, std::uint16_t max, std::uint16_t step,
                                            core::config::LightValueUnit unit) {
    return core::config::validate_light_value_range({min, max, step, unit}).value();
}

// Both Litra models: power, 20-250 lumens in steps of 1, 2700-6500 K in steps of 100.
const core::config::LightCapabilities& litra_capabilities() {
    // Built on the first call and reused afterwards; the language makes this initialisation
    // thread-safe.
    static const core::config::LightCapabilities caps{
        .power = true,
        .brightness = checked_range(20, 250, 1, core::config::LightValueUnit::Lumens),
        .temperature = checked_range(2700, 6500, 100, core::config::LightValueUnit::Kelvin),
        .color = false,
        .zones = false,
    };
    return caps;
}

}  // namespace

std::vector<core::hid::StandaloneDevice> detect_litra_lights(std::vector<hid::HidNodeInfo> nodes) {
    std::vector<core::hid::StandaloneDevice> lights;
    for (auto& node : nodes) {
        // Usage page and usage take part in the match along with the ids, because one USB device
        // can expose several HID collections.
        const auto* model = write::find_litra_model(node.vendor_id, node.product_id, node.usage_page, node.usage_id);
        if (model == nullptr) continue;
        core::hid::StandaloneDevice light;
        // The ids come from the model row, while the key is computed from the node. The key has to
        // be taken here, before the moves below empty the node's strings.
        light.node = core::hid::HidNodeIdentity{model->vendor_id, model->product_id, model->usage_page, model->usage,
                                                standalone_device_key(node)};
        light.name = std::move(node.name);
        light.manufacturer = std::move(node.manufacturer);
        light.serial_number = std::move(node.serial_number);
        light.unit_id = {};
        light.kind = core::config::DeviceKind::Light;
        light.online = true;
        light.capabilities = std::nullopt;
        light.light_capabilities = litra_capabilities();
        light.driver_id = std::string(model->driver_id);
        light.registry_model_id = std::string(model->registry_model_id);
        lights.push_back(std::move(light));
    }
    return lights;
}

asio::awaitable<Result<std::vector<core::hid::StandaloneDevice>, hid::NodeIoError>> detect_standalone_devices(
    std::shared_ptr<hid::HidBackend> backend) {
    auto nodes = co_await backend->enumerate_all_nodes();
    if (!nodes) co_return err(std::move(nodes).error());
    co_return detect_litra_lights(std::move(nodes).value());
}

}  // namespace quilmet::device
