// The simulated device-set reader on arbitrary text: it must return a set or an error, and a
// parsed set must build its models.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilmet::platform::sim::hidpp;
    auto set = parse_device_set(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!set) return 0;
    for (const auto& node : set->nodes) {
        if (const auto* r = std::get_if<ReceiverSpec>(&node.model)) {
            ReceiverModel model(*r);
            (void)model.handle(short_frame(0xFF, kReadShort, 0x02));
            (void)model.handle(short_frame(0xFF, kWriteShort, 0x02, {0x02, 0, 0}));
        } else if (const auto* d = std::get_if<DeviceSpec>(&node.model)) {
            DeviceModel model(*d);
            for (std::uint8_t index = 0; index < 4; ++index) (void)model.handle(short_frame(0xFF, index, 0x01));
            // Every function of the first features, reads and writes with bytes from the input.
            const std::uint8_t p = size > 0 ? data[size - 1] : 0;
            for (std::uint8_t index = 1; index <= 12; ++index) {
                for (std::uint8_t fn = 0; fn < 8; ++fn) {
                    (void)model.handle(short_frame(0xFF, index, static_cast<std::uint8_t>(fn << 4 | 1), {p, 0xFF, 0x02}));
                }
            }
        }
    }
    return 0;
}
