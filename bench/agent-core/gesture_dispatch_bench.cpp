// The gesture watcher's dispatch, per capture input, against a lifecycle and a scroll queue that
// are only drained: a bound press, a gesture of a tracked press, a thumb-wheel rotation that
// scrolls through the smooth-scroll worker's queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "quilmet/agent-core/watchers/gesture_dispatch.hpp"
#include "quilmet/core/hid/route.hpp"

namespace {

using namespace quilmet::agent_core;
using namespace quilmet::agent_core::watchers;
using quilmet::core::binding::Action;
using quilmet::core::binding::ActionKind;
using quilmet::core::binding::Binding;
using quilmet::core::binding::Button;
using quilmet::core::binding::ButtonKind;
using quilmet::core::binding::GestureDirection;
using quilmet::device::CaptureInput;

// Measures how long dispatch_capture_input takes for a press, a gesture and a thumb-wheel
// rotation. Rig wires up one device entry, a running session for it and the button and scroll
// queues, but starts no worker, so the cost of carrying an action out is not part of the figures.
// Each benchmark hands one fixed input to run_timed, which times the calls one by one and adds
// median and 99th percentile to the library's own result.
const Button kBack(ButtonKind::Back);
const Button kGesture(ButtonKind::GestureButton);

// Discards scroll output, so a run neither scrolls the desktop nor has the cost of posting in its
// times.
class NoPoster final : public input_runtime::ScrollPoster {
  public:
    void post_smooth(const quilmet::hook::ScrollDelta&, quilmet::inject::ScrollPhase) override {}
    void post_precise(const quilmet::hook::ScrollDelta&) override {}
};

// Member order matters, as members are initialised in the order they are declared: dispatch takes
// handles from lifecycle, scroll and ring, and each receiver subscribes to the sender above it.
// dispatch also keeps the address of poster, so a Rig has to stay where it was built.
struct Rig {
    Rig() {
        entry.key = "mouse-1";
        entry.route = quilmet::core::hid::DeviceRoute::Bolt{"ab12", 2};
        entry.bindings[kBack] = Binding::single(ActionKind::Copy);
        entry.gesture_tables[kGesture] = {{GestureDirection::Up, Action(ActionKind::NextTab)}};
        entry.thumbwheel_sensitivity = 14;
        // Publishes a copy of the entry, so the entry has to be complete by now; later changes to
        // it would not reach the plan. plan_rx subscribed during member initialisation, before
        // this value was sent.
        plan.send_replace(orchestrator::CapturePlan{entry});
        auto [stop_tx, stop_rx] = quilmet::runtime::oneshot<std::monostate>();
        // Keeps the receiving end alive as long as the Rig, while the slot holds the sender.
        stop = std::move(stop_rx);
        session = SessionKey{
            std::make_shared<const std::string>(quilmet::core::hid::fmt_device_route(entry.route)), 1};
        // The slot's settings are derived from the same entry as the published plan, so session
        // and plan agree. input() later sends its events with this same session key.
        dispatch.sessions.emplace(
            entry.key, GestureSessionSlot{GestureSessionSlot::Running{std::move(stop_tx), capture_part(entry),
                                                                      dispatch_settings(entry), session}});
    }
    bool input(CaptureInput event) {
        return dispatch_capture_input(dispatch,
                                      CaptureEvent{CaptureEvent::Capture{entry.key, event, session}}, true,
                                      claims_rx, plan_rx);
    }
    void drain() {
        while (lifecycle.events.try_recv()) {
        }
        while (scroll.second.queue.try_recv()) {
        }
    }

    input_runtime::ButtonLifecycleQueue lifecycle = input_runtime::make_button_lifecycle();
    std::pair<input_runtime::ScrollWorker, input_runtime::ScrollWorkerInputs> scroll =
        input_runtime::make_scroll_worker(std::make_shared<orchestrator::ScrollPreferences>());
    std::pair<input_runtime::RingTriggerSender, quilmet::runtime::Receiver<std::optional<std::string>>> ring =
        quilmet::runtime::unbounded_channel<std::optional<std::string>>();
    NoPoster poster;
    GestureDispatch dispatch{
        .lifecycle = lifecycle.handle,
        .actions = input_runtime::ActionContext{std::make_shared<input_runtime::DpiCycleCell>(),
                                                hardware::HardwareContext{}, ring.first, nullptr},
        .scroll = scroll.first,
        .poster = &poster};
    orchestrator::CapturePlanEntry entry;
    quilmet::runtime::WatchSender<orchestrator::CapturePlan> plan{orchestrator::CapturePlan{}};
    CapturePlanReceiver plan_rx = plan.subscribe();
    quilmet::runtime::WatchSender<quilmet::device::ReceiverClaimCounts> claims{
        quilmet::device::ReceiverClaimCounts{}};
    ClaimCountsReceiver claims_rx = claims.subscribe();
    std::optional<quilmet::device::CaptureStopReceiver> stop;
    SessionKey session;
};

// Times each call on its own; the queues are drained outside the timed calls.
template <class F>
void run_timed(benchmark::State& state, Rig& rig, F&& call) {
    std::vector<double> latencies;
    std::size_t since_drain = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto took = std::chrono::steady_clock::now() - start;
        // With manual timing the library counts just the seconds passed here, which keeps the
        // drain and the growth of the vector out of the result.
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        latencies.push_back(std::chrono::duration<double, std::micro>(took).count());
        // Draining every 64 calls limits what piles up in the queues however long the run is.
        if (++since_drain == 64) {
            rig.drain();
            since_drain = 0;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["median_us"] = latencies[latencies.size() / 2];
        // With 200 samples the median is index 100 and p99 is index 198, the second largest.
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
}

void BM_DispatchPress(benchmark::State& state) {
    Rig rig;
    run_timed(state, rig, [&] { benchmark::DoNotOptimize(rig.input(CaptureInput::press(kBack))); });
}
BENCHMARK(BM_DispatchPress)->UseManualTime();

void BM_DispatchGesture(benchmark::State& state) {
    Rig rig;
    // The gesture needs a press that is being tracked, so the button goes down once before timing
    // starts and is not released. Up is the one direction Rig binds for it.
    rig.input(CaptureInput::press(kGesture));
    run_timed(state, rig, [&] {
        benchmark::DoNotOptimize(rig.input(CaptureInput::gesture(GestureDirection::Up, kGesture)));
    });
}
BENCHMARK(BM_DispatchGesture)->UseManualTime();

void BM_DispatchThumbwheelRotation(benchmark::State& state) {
    Rig rig;
    // Rig binds nothing to the wheel and sets only its sensitivity, so the rotation is handled as
    // scrolling.
    run_timed(state, rig,
              [&] { benchmark::DoNotOptimize(rig.input(CaptureInput::thumb_wheel(3, 100, 100))); });
}
BENCHMARK(BM_DispatchThumbwheelRotation)->UseManualTime();

}  // namespace
