#pragma once
// The writers' fixture: a real channel over a simulated device (direct at 0xFF, or paired to a
// Bolt receiver slot), the manual clock, a log capture, and the requests the device received
// written as "<feature id>.<function> <parameters>".

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/device/write/frame.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/observation.hpp"
#include "quilmet/hidpp/request.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::device::write::test {

namespace sim = quilmet::platform::sim::hidpp;

inline constexpr std::uint8_t kSlot = 2;

// Counts the requests the channel reports as dropped.
class DropCounter : public hidpp::ChannelObserver {
public:
    void observe(const hidpp::ChannelObservation& o) override {
        if (o.kind == hidpp::ObservationKind::Request && o.outcome == hidpp::RequestOutcomeCode::Dropped) ++dropped;
    }
    std::atomic<int> dropped{0};
};

class WriteFixture : public ::testing::Test {
protected:
    ~WriteFixture() override {
        channel.reset();
        ctx.restart();
        ctx.poll();
    }

    void open_direct(sim::DeviceSpec spec) {
        features = spec.features;
        attach(std::make_shared<sim::SimNode>(std::move(spec), shared_clock()));
        route = core::hid::DeviceRoute::Direct{0x046D, 0xB034};
    }
    // A Bolt receiver with the device in slot 2; `online` false leaves the slot offline.
    void open_paired(sim::DeviceSpec spec, bool online = true) {
        features = spec.features;
        sim::ReceiverSpec receiver;
        receiver.uid = sim::Bytes(16, 'Q');
        sim::SlotSpec slot;
        slot.online = online;
        slot.device = std::move(spec);
        receiver.slots[kSlot - 1] = std::move(slot);
        attach(std::make_shared<sim::SimNode>(std::move(receiver), shared_clock()));
        route = core::hid::DeviceRoute::Bolt{"QQQQ", kSlot};
    }

    ResolvedDevice target() const { return ResolvedDevice::for_route(route, channel); }
    std::uint8_t index() const { return core::hid::route_device_index(route); }

    // Runs the operation until it ends; the clock moves only when a test says so.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto done = quilmet::testing::spawn(ctx, std::move(op));
        drive_until([&] { return done.ready(); });
        return done.get();
    }
    // Runs handlers, letting the reader thread deliver, until `done` holds.
    void drive_until(const std::function<bool()>& done) {
        while (!done()) {
            ctx.restart();
            ctx.poll();
            std::this_thread::yield();
        }
    }
    // Runs the operation until the device has had `requests` requests (and `event` was logged)
    // and the operation waits on the clock, then moves the clock by `by` and runs it to its end.
    template <class T>
    T run_past(asio::awaitable<T> op, std::size_t requests, runtime::Duration by, std::string_view event = {}) {
        auto done = quilmet::testing::spawn(ctx, std::move(op));
        drive_until([&] {
            return node->requests().size() >= requests && clock.sleeper_count() >= 1 &&
                   (event.empty() || logs.contains(event));
        });
        clock.advance(by);
        drive_until([&] { return done.ready(); });
        return done.get();
    }

    // The device's model, under the node's lock.
    void with_model(const std::function<void(sim::DeviceModel&)>& fn) {
        ASSERT_TRUE(node->with_device(index(), fn));
    }
    void add_fault(std::uint16_t feature_id, std::uint8_t function, sim::SettingFault fault, unsigned times = 0) {
        with_model([&](sim::DeviceModel& m) { m.spec().settings.faults.push_back({feature_id, function, fault, times}); });
    }

    // The requests so far, as "2201.3 00 3E 80": the feature id (0000 for the root), the
    // function and the parameters (a long request's trailing zeros left out, three at least).
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : node->requests()) {
            auto frame = sim::decode_frame(r.bytes);
            if (!frame) continue;
            const std::uint16_t id = frame->b1 == 0 ? 0 : features.at(frame->b1 - 1).id;
            std::size_t n = frame->form == sim::Form::Long ? 16 : 3;
            while (n > 3 && frame->params[n - 1] == 0) --n;
            std::vector<std::uint8_t> params(frame->params.begin(), frame->params.begin() + static_cast<std::ptrdiff_t>(n));
            out.push_back(fmt::format("{:04X}.{} {:02X}", id, frame->function(), fmt::join(params, " ")));
        }
        return out;
    }
    // The calls after the device open, without root lookups.
    std::vector<std::string> feature_calls() const {
        std::vector<std::string> out;
        for (auto& c : calls()) {
            if (!c.starts_with("0000.")) out.push_back(c);
        }
        return out;
    }
    std::size_t count_calls(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& c : calls()) n += c.starts_with(prefix);
        return n;
    }

    std::shared_ptr<const runtime::Clock> shared_clock() {
        return std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock);
    }

    quilmet::testing::ManualClock clock;
    quilmet::testing::LogCapture logs{"debug"};
    asio::io_context ctx;
    std::shared_ptr<sim::SimNode> node;
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::vector<sim::FeatureSpec> features;
    core::hid::DeviceRoute route;
    std::shared_ptr<DropCounter> drops = std::make_shared<DropCounter>();
    std::shared_ptr<quilmet::testing::SimNodeTransport> transport;

private:
    void attach(std::shared_ptr<sim::SimNode> n) {
        node = std::move(n);
        transport = quilmet::testing::SimNodeTransport::attach(node);
        auto opened = hidpp::open_hidpp_raw_channel(transport, drops, &clock);
        ASSERT_TRUE(opened);
        channel = std::move(opened).value();
    }
};

// A CoreError's display text.
inline std::string text(const core::CoreError& e) { return fmt::format("{}", e); }

}  // namespace quilmet::device::write::test
