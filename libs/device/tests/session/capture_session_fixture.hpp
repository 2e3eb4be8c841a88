#pragma once
// A capture session running on the test's io_context against a simulated device on its
// channel: the session's queue, stop signal, channel table, ActiveCapture cell and I/O gate,
// and loops that run the context while the channel's reader thread works in real time.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../sim_device.hpp"
#include "quilmet/device/session/capture_loop.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::device::testing {

class CaptureSessionTest : public SimDeviceTest {
protected:
    CaptureInputSender make_inputs() {
        auto [tx, rx] = runtime::unbounded_channel<CaptureInput>();
        inputs.emplace(std::move(rx));
        return std::move(tx);
    }
    CaptureResources make_resources() {
        auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
        stop.emplace(std::move(stop_tx));
        return CaptureResources{active, table, gate.second, std::move(stop_rx)};
    }
    // Runs the session's context until `done` holds.
    template <class P>
    bool run_until(P done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            ctx.restart();
            if (ctx.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // Lets every ready handler run; used once nothing is in flight towards the device.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            ctx.restart();
            ctx.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::vector<CaptureInput> take_inputs(std::size_t n) {
        std::vector<CaptureInput> out;
        run_until([&] {
            while (auto v = inputs->try_recv()) out.push_back(*v);
            return out.size() >= n;
        });
        return out;
    }
    bool diverted(std::uint16_t cid) {
        bool on = false;
        node->with_device(kDirect, [&](sim::DeviceModel& m) { on = m.spec().reprog.reporting_of(cid).divert; });
        return on;
    }
    CaptureSessionResult finish() {
        EXPECT_TRUE(run_until([&] { return session.ready(); }));
        return session.get();
    }

    quilmet::testing::LogCapture logs{"debug"};
    std::shared_ptr<ChannelRouteTable> table = std::make_shared<ChannelRouteTable>();
    std::shared_ptr<ActiveCapture> active = std::make_shared<ActiveCapture>();
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::optional<CaptureInputReceiver> inputs;
    std::optional<CaptureStopSender> stop;
    quilmet::testing::Spawned<CaptureSessionResult> session;
};

}  // namespace quilmet::device::testing
