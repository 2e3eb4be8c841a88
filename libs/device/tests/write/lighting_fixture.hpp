#pragma once
// The lighting writers' fixture: the writers' fixture with a transaction's guard (an I/O gate of
// its own, a route table serving the device's channel, a cancel flag) and a run loop that moves
// the manual clock only while nothing but the clock can make progress.

#include <memory>
#include <optional>

#include "quilmet/device/write/lighting.hpp"
#include "../sim_device.hpp"
#include "write_fixture.hpp"

namespace quilmet::device::write::test {

inline constexpr LightingColour kColour{0x12, 0x34, 0x56};

class LightingFixture : public WriteFixture {
protected:
    LightingFixture() {
        auto [tx, rx] = runtime::make_device_io_gate();
        gate_sender.emplace(std::move(tx));
        gate.emplace(std::move(rx));
    }

    // A keyboard with these features, paired in slot 2, served by the table.
    void open_keyboard(std::vector<std::uint16_t> ids, const std::function<void(sim::DeviceSpec&)>& edit = {}) {
        sim::DeviceSpec spec;
        for (auto id : ids) spec.features.push_back({id, 0, 0});
        if (edit) edit(spec);
        open_paired(std::move(spec));
        table.upsert_channel_routes("node", {route}, channel);
        guard.emplace(make_lighting_guard(*gate, table, target(), cancel));
    }
public:
    void suspend_io() { runtime::set_device_io_suspended(*gate_sender, true); }

protected:

    void settle() { device::testing::settle_channel(*transport, ctx); }
    // Runs the operation, moving the clock by `step` whenever it can only wait; the time it took.
    template <class T>
    T run_timed(asio::awaitable<T> op, runtime::Duration step = kLightingWritePause) {
        auto done = quilmet::testing::spawn(ctx, std::move(op));
        settle();
        for (int i = 0; !done.ready() && i < 100'000; ++i) {
            clock.advance(step);
            node->deliver_due();
            settle();
        }
        return done.get();
    }

    // The lighting state of the keyboard.
    sim::LightingState lighting() {
        sim::LightingState state;
        with_model([&](sim::DeviceModel& m) { state = m.spec().lighting; });
        return state;
    }
    // The messages logged at the lighting targets, in order.
    std::vector<std::string> lighting_events() const {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.target.starts_with("quilmet_device::write::lighting")) out.push_back(r.message);
        }
        return out;
    }

public:
    std::optional<runtime::DeviceIoGateSender> gate_sender;
    std::optional<runtime::DeviceIoGateReceiver> gate;
    ChannelRouteTable table;
    LightingCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<LightingGuard> guard;
};

}  // namespace quilmet::device::write::test
