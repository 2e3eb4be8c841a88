// The control channel's command lines on arbitrary text: each line is answered with "ok..." or
// "err ...", whatever its words, and the simulated machine stays usable.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "quilmet/platform/sim/control_channel.hpp"
#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"

namespace {

using namespace quilmet::platform::sim;

// Members are destroyed in reverse order, so the channel, which was given a reference to the
// hardware, goes first. Keep this order.
struct Machine {
    std::shared_ptr<SimHid> hid = std::make_shared<SimHid>();
    std::unique_ptr<hidpp::SimHardware> hardware;
    std::unique_ptr<hidpp::ControlChannel> channel;

    Machine() {
        // The clock belongs to the runtime, so the deleter does nothing.
        auto clock = std::shared_ptr<const quilmet::runtime::Clock>(&quilmet::runtime::real_clock(),
                                                                    [](const quilmet::runtime::Clock*) {});
        hardware = std::make_unique<hidpp::SimHardware>(hid, clock);
        hidpp::attach_device_set(*hardware, hidpp::default_device_set());
        // The process id keeps fuzzing processes running side by side off each other's socket
        // path.
        const std::string path = "/tmp/quilmet-control-fuzz-" + std::to_string(::getpid()) + ".sock";
        channel = hidpp::ControlChannel::listen(path, *hardware);
        if (!channel) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process. Changes made by one input's commands remain for the next, so a
    // failure may depend on earlier inputs.
    static Machine machine;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        const auto answer = machine.channel->handle(line);
        // Drops the closing newline. For an empty answer the length wraps to the largest value and
        // substr gives an empty view, so the check below can still run.
        const std::string_view last = std::string_view(answer).substr(0, answer.size() - 1);
        // Takes the text after the last remaining newline: "a\nok\n" leaves "ok".
        const auto final_line =
            last.substr(last.rfind('\n') == std::string_view::npos ? 0 : last.rfind('\n') + 1);
        if (answer.empty() || answer.back() != '\n' ||
            !(final_line.starts_with("ok") || final_line.starts_with("err "))) {
            std::abort();
        }
        // Without a newline this was the last line, and end + 1 would wrap to 0 and repeat it
        // forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return 0;
}
