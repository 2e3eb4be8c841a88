#include "quilmet/device/inventory/standalone.hpp"

#include <optional>
#include <string>
#include <utility>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/channel/route.hpp"

namespace quilmet::device {

namespace {

constexpr std::uint16_t kLitraUsagePage = 0xFF43;
constexpr std::uint16_t kLitraUsage = 0x0202;

std::optional<std::string> litra_model_text(std::uint16_t product_id) {
    switch (product_id) {
        case 0xC900: return "8c900";
        case 0xC901: return "8c901";
        default: return std::nullopt;
    }
}

core::config::LightValueRange checked_range(std::uint16_t min, std::uint16_t max, std::uint16_t step,
                                            core::config::LightValueUnit unit) {
    return core::config::validate_light_value_range({min, max, step, unit}).value();
}

// Both Litra models: power, 20-250 lumens in steps of 1, 2700-6500 K in steps of 100.
const core::config::LightCapabilities& litra_capabilities() {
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
        if (node.vendor_id != core::hid::LOGITECH_VENDOR_ID) continue;
        if (!hid::is_litra_light_interface(node.product_id, node.usage_page, node.usage_id)) continue;
        core::hid::StandaloneDevice light;
        light.node = core::hid::HidNodeIdentity{core::hid::LOGITECH_VENDOR_ID, node.product_id, kLitraUsagePage,
                                                kLitraUsage, standalone_device_key(node)};
        light.name = std::move(node.name);
        light.manufacturer = std::move(node.manufacturer);
        light.serial_number = std::move(node.serial_number);
        light.unit_id = {};
        light.kind = core::config::DeviceKind::Light;
        light.online = true;
        light.capabilities = std::nullopt;
        light.light_capabilities = litra_capabilities();
        light.driver_id = "litra";
        light.registry_model_id = litra_model_text(node.product_id);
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
