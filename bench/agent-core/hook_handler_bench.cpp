// The tap handler's cost per event, as it runs inside the tap's callback: realistic maps (the
// default mouse bindings with a gesture table, a keyboard table of F-keys), events at 1 kHz as
// from a fast mouse. Each iteration waits for the next millisecond tick, then times one
// handle_hook_event; the queues it feeds are emptied outside the timed part. Arg 0: the event
// monitor idle; 1: sampling. Bound keys and buttons log an info record: the handler is timed with
// info off (warn), and once more with info on and no sink (the record is built and dispatched).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "quilmet/agent-core/runtime/hook_handler.hpp"
#include "quilmet/runtime/detail/ring.hpp"
#include "quilmet/runtime/log.hpp"

// Allocations made by this thread, for the per-event counts below.
namespace {
thread_local std::size_t tl_allocations = 0;
void* counted_alloc(std::size_t size, std::size_t align) {
    ++tl_allocations;
    if (size == 0) size = 1;
    void* p = align <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(align, (size + align - 1) / align * align);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) {
    return counted_alloc(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t align) {
    return counted_alloc(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

using namespace quilmet;
using namespace quilmet::agent_core::input_runtime;
using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::ButtonKind;
using core::binding::GestureDirection;
using core::binding::GestureTable;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t F5 = 96;

struct Rig {
    ButtonLifecycleQueue lifecycle = make_button_lifecycle();
    std::shared_ptr<agent_core::orchestrator::ScrollPreferences> preferences =
        std::make_shared<agent_core::orchestrator::ScrollPreferences>(
            agent_core::orchestrator::ScrollPreferences::encode(true, 20));
    std::pair<ScrollWorker, ScrollWorkerInputs> scroll = make_scroll_worker(preferences);
    ActionQueue actions = make_action_queue();
    std::shared_ptr<agent_core::EventMonitor> monitor = std::make_shared<agent_core::EventMonitor>();
    std::shared_ptr<agent_core::orchestrator::HookMapsCell> maps =
        std::make_shared<agent_core::orchestrator::HookMapsCell>();
    std::shared_ptr<agent_core::orchestrator::KeyboardBindingsCell> keys =
        std::make_shared<agent_core::orchestrator::KeyboardBindingsCell>();
    std::optional<HookHandler> handler;

    explicit Rig(bool sampling) {
        {
            auto m = maps->write();
            for (auto kind : {ButtonKind::LeftClick, ButtonKind::RightClick, ButtonKind::MiddleClick,
                              ButtonKind::WheelTiltLeft, ButtonKind::WheelTiltRight, ButtonKind::DpiToggle,
                              ButtonKind::Thumbwheel, ButtonKind::GestureButton, ButtonKind::HapticPanel}) {
                m->bindings[kind] = Binding::single(agent_core::orchestrator::native_click_action(kind));
            }
            m->bindings[ButtonKind::Back] = Binding::single(Action(ActionKind::BrowserBack));
            GestureTable table{{GestureDirection::Up, Action(ActionKind::MissionControl)},
                               {GestureDirection::Down, Action(ActionKind::AppExpose)},
                               {GestureDirection::Left, Action(ActionKind::BrowserBack)},
                               {GestureDirection::Right, Action(ActionKind::BrowserForward)},
                               {GestureDirection::Click, Action(ActionKind::MouseForward)}};
            m->bindings[ButtonKind::Forward] = Binding::gestures(table);
            m->gesture_buttons[ButtonKind::Forward] = table;
            m->pointer_context = inject::PointerTarget{inject::pointer::Window{501, 77}};
        }
        {
            auto k = keys->write();
            for (std::uint16_t code : {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113})
                (*k)[KeyTrigger{false, false, false, false, code}] = Action(ActionKind::Copy);
        }
        if (sampling) monitor->state.store(static_cast<std::uint8_t>(agent_core::MonitorState::Active));
        handler.emplace(HookContext{lifecycle.handle, action_context(), scroll.first, actions.sender, monitor,
                                    maps, keys});
    }

    static ActionContext action_context() {
        auto ring = runtime::unbounded_channel<std::optional<std::string>>();
        return ActionContext{std::make_shared<DpiCycleCell>(), agent_core::hardware::HardwareContext{},
                             ring.first, nullptr};
    }

    // Empties what the handler fed, as the consumer threads would.
    void drain() {
        while (lifecycle.events.try_recv()) {
        }
        while (scroll.second.queue.try_recv()) {
        }
        while (actions.receiver.try_recv()) {
        }
        while (monitor->queue.pop()) {
        }
    }
};

hook::EventSourceDevice mouse() {
    return {std::string("MX Master 3S"), 0x046D, 0xB034};
}

// `events` are handled in turn, one per millisecond tick.
void run_at_1khz(benchmark::State& state, const std::vector<hook::HookEvent>& events,
                 std::string_view level = "warn") {
    auto filter = log::current_filter();
    log::set_filter(level);
    log::set_stderr_enabled(false);
    Rig rig(state.range(0) != 0);
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t i = 0;
    auto next = Clock::now();
    for (auto _ : state) {
        hook::HookEvent event = events[i++ % events.size()];
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        auto start = Clock::now();
        auto decision = handle_hook_event(*rig.handler, std::move(event));
        auto took = Clock::now() - start;
        benchmark::DoNotOptimize(decision);
        samples.push_back(std::chrono::duration<double, std::nano>(took).count());
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        rig.drain();
    }
    log::set_stderr_enabled(true);
    log::set_filter(std::move(filter));
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1,
                                static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = samples.back();
}

// A bound F-key down (an action job) and its key-up (passed).
void BM_HookKey(benchmark::State& state) {
    run_at_1khz(state, {hook::hook_event::Key{F5, true, false, false, false, false},
                        hook::hook_event::Key{F5, false, false, false, false, false}});
}
BENCHMARK(BM_HookKey)->Arg(0)->UseManualTime()->Iterations(3000);

// Back bound to browser navigation: a lifecycle press and its release, both dropped.
void BM_HookButton(benchmark::State& state) {
    run_at_1khz(state, {hook::hook_event::Button{mouse(), ButtonKind::Back, true},
                        hook::hook_event::Button{mouse(), ButtonKind::Back, false}});
}
BENCHMARK(BM_HookButton)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3000);

// The same with its info record "button → handling binding" built (no sink attached).
void BM_HookButtonLogged(benchmark::State& state) {
    run_at_1khz(state,
                {hook::hook_event::Button{mouse(), ButtonKind::Back, true},
                 hook::hook_event::Button{mouse(), ButtonKind::Back, false}},
                "info");
}
BENCHMARK(BM_HookButtonLogged)->Arg(0)->UseManualTime()->Iterations(3000);

// A bound Back press and its release beside the baseline, in the same run at the same pace: a
// lock-free push of a payload of the press's size (a lifecycle event) into a fixed ring. Each of
// the three runs alone after its own pause. Arg 0: log level warn; 1: info (the handler's record
// is left to the worker, so the tap pays nothing for it).
void BM_HookBackPressVsRingPush(benchmark::State& state) {
    struct Payload {
        unsigned char bytes[sizeof(ButtonLifecycleEvent)];
    };
    auto filter = log::current_filter();
    log::set_filter(state.range(0) != 0 ? "info" : "warn");
    log::set_stderr_enabled(false);
    Rig rig(false);
    runtime::detail::BoundedRing<Payload> ring(BUTTON_LIFECYCLE_CAPACITY);
    Payload payload{};
    std::vector<double> press, release, push;
    // Reserved, so that a sample's own push_back is never counted as the handler's allocation.
    for (auto* v : {&press, &release, &push}) v->reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t press_allocs = 0;
    std::size_t release_allocs = 0;
    auto timed = [](auto&& fn) {
        auto start = Clock::now();
        fn();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    // The first presses fill the handler's held-button list once; counted from the tenth on.
    std::size_t counted = 0;
    auto next = Clock::now();
    for (auto _ : state) {
        const bool count = press.size() >= 10;
        counted += count ? 1 : 0;
        next += std::chrono::microseconds(333);
        std::this_thread::sleep_until(next);
        hook::HookEvent down = hook::hook_event::Button{mouse(), ButtonKind::Back, true};
        std::size_t before = tl_allocations;
        press.push_back(
            timed([&] { benchmark::DoNotOptimize(handle_hook_event(*rig.handler, std::move(down))); }));
        if (count) press_allocs += tl_allocations - before;
        rig.drain();

        next += std::chrono::microseconds(333);
        std::this_thread::sleep_until(next);
        push.push_back(timed([&] { benchmark::DoNotOptimize(ring.try_push(payload)); }));
        benchmark::DoNotOptimize(ring.pop());

        next += std::chrono::microseconds(334);
        std::this_thread::sleep_until(next);
        hook::HookEvent up = hook::hook_event::Button{mouse(), ButtonKind::Back, false};
        before = tl_allocations;
        release.push_back(
            timed([&] { benchmark::DoNotOptimize(handle_hook_event(*rig.handler, std::move(up))); }));
        if (count) release_allocs += tl_allocations - before;
        rig.drain();
        state.SetIterationTime(press.back() * 1e-9);
    }
    log::set_stderr_enabled(true);
    log::set_filter(std::move(filter));
    auto p = [](std::vector<double>& v, double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    const double n = static_cast<double>(std::max<std::size_t>(counted, 1));
    state.counters["press_p50_ns"] = p(press, 0.5);
    state.counters["press_p99_ns"] = p(press, 0.99);
    state.counters["release_p50_ns"] = p(release, 0.5);
    state.counters["push_p50_ns"] = p(push, 0.5);
    state.counters["push_p99_ns"] = p(push, 0.99);
    state.counters["press_vs_push"] = p(press, 0.5) / p(push, 0.5);
    state.counters["allocs_per_press"] = static_cast<double>(press_allocs) / n;
    state.counters["allocs_per_release"] = static_cast<double>(release_allocs) / n;
}
BENCHMARK(BM_HookBackPressVsRingPush)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3000);

// Pointer motion without a gesture in progress: the most frequent event.
void BM_HookMotion(benchmark::State& state) {
    run_at_1khz(state, {hook::hook_event::Motion{3, -1}});
}
BENCHMARK(BM_HookMotion)->Arg(0)->UseManualTime()->Iterations(3000);

// Motion while the gesture button is held: 18 motion events per press (the swipe commits once
// 160 ms have passed), then the release.
void BM_HookGestureMotion(benchmark::State& state) {
    const hook::HookEvent step = hook::hook_event::Motion{6, 1};
    std::vector<hook::HookEvent> events(20, step);
    events.front() = hook::hook_event::Button{mouse(), ButtonKind::Forward, true};
    events.back() = hook::hook_event::Button{mouse(), ButtonKind::Forward, false};
    run_at_1khz(state, events);
}
BENCHMARK(BM_HookGestureMotion)->Arg(0)->UseManualTime()->Iterations(3000);

// A wheel notch with smooth scrolling on: scaled and offered to the scroll worker, dropped.
void BM_HookScroll(benchmark::State& state) {
    run_at_1khz(state, {hook::hook_event::Scroll{{hook::ScrollUnit::Line, 0.0, -1.0}, mouse(), false}});
}
BENCHMARK(BM_HookScroll)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3000);

}  // namespace
