#pragma once
// A simulated receiver behind a raw channel on a manual clock, and the helpers the pairing tests
// share: the node's request log as hex texts and an io_context run until a condition holds.

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quilmet/device/pairing/lookup.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::device::test {

namespace sim = quilmet::platform::sim::hidpp;

inline std::string hex(const std::vector<std::uint8_t>& bytes) { return fmt::format("{:02X}", fmt::join(bytes, " ")); }

// "10 FF 80 B2 ..." for every request the node got, in order.
inline std::vector<std::string> written(const sim::SimNode& node) {
    std::vector<std::string> out;
    for (const auto& r : node.requests()) out.push_back(hex(r.bytes));
    return out;
}

struct SimReceiver {
    SimReceiver(sim::ReceiverSpec spec, quilmet::testing::ManualClock& clock)
        : node(std::make_shared<sim::SimNode>(spec, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock))) {
        const std::uint16_t pid = spec.family == sim::ReceiverFamily::Bolt ? 0xC548 : 0xC52B;
        auto opened = hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(node, {}, 0x046D, pid),
                                                    nullptr, &clock);
        channel = std::move(opened).value();
        family = spec.family == sim::ReceiverFamily::Bolt ? ReceiverFamily::Bolt : ReceiverFamily::Unifying;
    }
    LocatedReceiver located() const { return LocatedReceiver{HostLock{}, channel, family}; }

    std::shared_ptr<sim::SimNode> node;
    std::shared_ptr<hidpp::HidppChannel> channel;
    ReceiverFamily family;
};

// Runs handlers (waiting a little in real time for the channel's reader thread) until `done`
// holds or a generous bound passes.
template <class Done>
bool run_until(asio::io_context& ctx, Done done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace quilmet::device::test
