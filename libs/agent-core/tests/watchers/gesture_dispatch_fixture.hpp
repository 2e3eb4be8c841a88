/*
 * Feeds input to a GestureDispatch whose outputs all end inside the fixture, so a test calls the
 * dispatch and then checks what came out. Lifecycle events, scroll items and ring triggers wait in
 * queues, while posted scrolls and actions are appended to vectors. The drain helpers take
 * everything out of their queue, so a later call sees just what was produced since. The members
 * are built in declaration order, and the dispatch comes last because it uses nearly all the
 * others.
 */
#pragma once
// A gesture dispatch wired to recording ends: the lifecycle and scroll queues are kept and drained
// by the test, direct scrolls and injected actions are recorded, time is a manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quilmet/agent-core/watchers/gesture_dispatch.hpp"
#include "quilmet/inject/foreground.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "safari_frontmost.hpp"

namespace quilmet::agent_core::watchers::testing_support {

class RecordingPoster final : public input_runtime::ScrollPoster {
  public:
    void post_smooth(const hook::ScrollDelta& delta, inject::ScrollPhase) override {
        smooth.push_back(delta);
    }
    void post_precise(const hook::ScrollDelta& delta) override { precise.push_back(delta); }
    std::vector<hook::ScrollDelta> precise;
    std::vector<hook::ScrollDelta> smooth;
};

class GestureDispatchTest : public ::testing::Test {
  protected:
    // Captures this, so the context must not be used after the fixture is gone. Both action ports
    // append to the same list, so ran shows the order of actions but not the port they came
    // through.
    input_runtime::ActionContext recording_actions() {
        auto ports = std::make_shared<input_runtime::ActionPorts>();
        ports->window_owner_under_cursor = [] { return inject::PointerContext{}; };
        ports->focused_window_of_frontmost_app = [](const inject::PointerTarget&) { return true; };
        ports->inject_action = [this](const core::binding::Action& a) { ran.push_back(a); };
        ports->run_browser_navigation = [this](const core::binding::Action& a,
                                               const inject::ResolvedActionTarget&) { ran.push_back(a); };
        return input_runtime::ActionContext{std::make_shared<input_runtime::DpiCycleCell>(),
                                            hardware::HardwareContext{}, ring.first, std::move(ports)};
    }

    std::vector<input_runtime::ButtonLifecycleEvent> lifecycle_events() {
        std::vector<input_runtime::ButtonLifecycleEvent> out;
        while (auto event = lifecycle.events.try_recv()) out.push_back(std::move(*event));
        return out;
    }
    std::vector<input_runtime::ScrollOutput> scroll_items() {
        std::vector<input_runtime::ScrollOutput> out;
        while (auto item = scroll.second.queue.try_recv()) out.push_back(std::move(*item));
        return out;
    }
    // Only the deltas the worker was given.
    std::vector<input_runtime::ScrollOutput::Delta> scroll_deltas() {
        // Empties the whole scroll queue: items of other kinds, such as Forget, are dropped here
        // and cannot be checked afterwards.
        std::vector<input_runtime::ScrollOutput::Delta> out;
        for (auto& item : scroll_items()) {
            if (auto* delta = std::get_if<input_runtime::ScrollOutput::Delta>(&item.item))
                out.push_back(*delta);
        }
        return out;
    }
    // Writes into the shared cell that make_scroll_worker was also given, so a test can switch it
    // midway without rebuilding anything.
    void set_smooth_scroll(bool on) { preferences->store(orchestrator::ScrollPreferences::encode(on, 10)); }

    quilmet::testing::ManualClock clock;
    input_runtime::ButtonLifecycleQueue lifecycle = input_runtime::make_button_lifecycle(clock);
    input_runtime::ScrollPreferencesCell preferences = std::make_shared<orchestrator::ScrollPreferences>();
    std::pair<input_runtime::ScrollWorker, input_runtime::ScrollWorkerInputs> scroll =
        input_runtime::make_scroll_worker(preferences);
    RecordingPoster poster;
    std::vector<core::binding::Action> ran;
    std::pair<input_runtime::RingTriggerSender, runtime::Receiver<std::optional<std::string>>> ring =
        runtime::unbounded_channel<std::optional<std::string>>();
    // Holds plain pointers to clock and poster, which are declared earlier and so outlive it.
    // recording_actions() reads ring, so ring must stay above this member.
    GestureDispatch dispatch{.lifecycle = lifecycle.handle,
                             .actions = recording_actions(),
                             .scroll = scroll.first,
                             .clock = &clock,
                             .poster = &poster};
};

}  // namespace quilmet::agent_core::watchers::testing_support
