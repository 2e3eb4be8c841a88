// The action ring: opening it from a ring request, and the overlay helper's methods on it, on the
// manual clock.

#include "quilmet/agent/ring_methods.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>

#include "quilmet/agent/lifecycle/action_ring.hpp"
#include "quilmet/inject/foreground.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent::server {
namespace {

namespace orchestrator = agent_core::orchestrator;
namespace binding = core::binding;
namespace rq = ipc::request;
using binding::ActionKind;
using binding::RingIcon;
using binding::RingPosition;
using core::hid::DeviceRoute;
using ipc::RingAnswer;
using ipc::RingRejection;
using namespace std::chrono_literals;

// The device entry and the configuration are both filed under this key. `haptic_mouse()` and
// `configure()` must go on using the same value, or `open()` would find the device without its
// ring settings.
const std::string kKey = "direct:046d:b034";
const DeviceRoute kRoute = DeviceRoute::Direct{0x046D, 0xB034};

// Leaves `icon` and `label` unset unless the caller gives them, which is how a test asks for the
// action's defaults. The result of `RingAction::create` is dereferenced unchecked, so `kind` has
// to be one that it accepts.
binding::ActionRingEntry entry(ActionKind kind, std::optional<RingIcon> icon = std::nullopt,
                               std::optional<std::string> label = std::nullopt) {
    return {*binding::RingAction::create(binding::Action(kind)), icon, std::move(label)};
}
binding::ActionRingLayout layout(std::map<RingPosition, binding::ActionRingEntry> slots) {
    return {std::move(slots)};
}

// Meets every condition for haptic cues at once: online, capabilities known, and `haptic_feedback`
// set. Tests copy it and spoil one condition at a time.
orchestrator::DeviceEntry haptic_mouse() {
    orchestrator::DeviceEntry d;
    d.config_key = kKey;
    d.route = kRoute;
    d.online = true;
    core::config::Capabilities caps;
    caps.haptic_feedback = true;
    d.capabilities = caps;
    return d;
}

// What run_action was asked to do, from whichever thread ran it.
struct ActionLog {
    // Held by both port callbacks while they append, since an action may run on a thread other
    // than the test's.
    std::mutex mutex;
    std::vector<binding::ActionKind> injected;
    std::vector<inject::ResolvedActionTarget> browser;
};

// Wires a `ServerHandles` to a real ring runtime, with recording callbacks in place of input
// injection. The handles and the fixture share the same `ring`, so a test can act through a
// handler and then look at the session and the published state directly.
class ActionRing : public ::testing::Test {
  protected:
    ActionRing() {
        // The fixture keeps the receiving end, so cues stay in the channel for `cues()` and
        // `last_cue()` to read; no haptic worker runs here.
        auto [tx, rx] = haptic_request_channel();
        handles.haptic_requests = tx;
        haptic_rx.emplace(std::move(rx));
        handles.ring = ring;
        auto ports = std::make_shared<agent_core::input_runtime::ActionPorts>();
        // Captures the shared pointer to the log rather than `this`, so the callback keeps the log
        // alive for as long as the ports exist.
        ports->inject_action = [log = log](const binding::Action& a) {
            std::lock_guard lock(log->mutex);
            log->injected.push_back(a.kind());
        };
        // Browser navigation arrives through its own port with a resolved target, so it shows up
        // in `browser` and not in `injected`.
        ports->run_browser_navigation = [log = log](const binding::Action&,
                                                    const inject::ResolvedActionTarget& t) {
            std::lock_guard lock(log->mutex);
            log->browser.push_back(t);
        };
        // The receiving end goes away with the constructor. The context needs a sender to be
        // built, but no test here reads a trigger.
        auto [trigger, triggers] = runtime::unbounded_channel<std::optional<std::string>>();
        handles.actions.emplace(agent_core::input_runtime::ActionContext{
            std::make_shared<agent_core::input_runtime::DpiCycleCell>(), {}, std::move(trigger), ports});
        state->state.devices = {haptic_mouse()};
    }
    // The pid is a process-wide global, so a value left by one test would change where browser
    // navigation goes in the next.
    ~ActionRing() override { inject::FRONTMOST_SAFARI_PID.store(0); }

    // Drives `io` in real time for at most 5000 rounds of up to 1 ms, about five seconds, so that
    // work finishing on another thread can still post its result back. `restart()` is needed in
    // each round because an `io_context` that has run out of work stays stopped and would return
    // at once.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto done = quilmet::testing::spawn(io, std::move(op));
        for (int i = 0; i < 5000 && !done.ready(); ++i) {
            io.restart();
            io.run_one_for(1ms);
        }
        return done.get();
    }
    // Sends one ring request, which opens a ring or closes the one that is open; tests therefore
    // call it a second time to close. The coroutine lambda takes its inputs as parameters because
    // those are kept in the coroutine frame, while captures would die with the temporary lambda. A
    // failed assertion here leaves only this helper, not the calling test.
    void open(std::optional<std::string> key = std::nullopt) {
        auto ran = quilmet::testing::spawn(
            io,
            [](std::optional<std::string> k, std::shared_ptr<orchestrator::SharedOrchestratorState> s,
               lifecycle::RingHandles h) -> asio::awaitable<bool> {
                co_await lifecycle::open_action_ring(std::move(k), std::move(s), std::move(h));
                co_return true;
            }(std::move(key), state, lifecycle::RingHandles{ring, pending}));
        quilmet::testing::settle(io);
        ASSERT_TRUE(ran.ready());
    }
    // Replaces the whole configuration entry of the device, so nothing from an earlier call
    // remains. The tests call it before `open()`, because a ring takes its layout and haptics when
    // it opens.
    void configure(binding::ActionRingConfig ring_config) {
        core::config::RawDeviceConfig device;
        device.action_ring = std::move(ring_config);
        state->state.config.devices[kKey] = std::move(device);
    }
    // Returns a copy, so a value saved before a step can be compared with the state after it.
    const orchestrator::PublishedRing published() { return *ring->invocation.borrow(); }
    // Copies the session under its lock. Each call is a new snapshot: a copy taken earlier does
    // not show a later hover or closing.
    std::optional<orchestrator::RingSession> session() {
        std::lock_guard lock(ring->session_mutex);
        return ring->session;
    }
    // Falls back to 0 after recording the failure, so the test goes on without dereferencing an
    // empty session.
    std::uint64_t open_id() {
        auto s = session();
        EXPECT_TRUE(s);
        return s ? s->id : 0;
    }
    RingAnswer hover(std::uint64_t id, RingPosition slot) {
        return handle_action_ring_hover(handles, rq::ActionRingHover{id, slot}).answer;
    }
    // Activation is a coroutine and has to be driven to its end, whereas the hover handler answers
    // directly.
    RingAnswer activate(std::uint64_t id, RingPosition slot) {
        return run(handle_action_ring_activate(handles, rq::ActionRingActivate{id, slot})).answer;
    }
    // Haptic requests sent since the last call, and the newest one.
    std::size_t cues() {
        const bool changed = haptic_rx->has_changed();
        const auto before = seen_cues;
        seen_cues = handles.haptic_requests->version();
        return changed ? seen_cues - before : 0;
    }
    HapticRequest last_cue() { return *haptic_rx->borrow_and_update(); }

    // Has to stay above `ring`, whose initializer uses it: members are built in the order they are
    // declared.
    quilmet::testing::ManualClock clock;
    std::shared_ptr<orchestrator::ActionRingRuntime> ring =
        std::make_shared<orchestrator::ActionRingRuntime>(clock);
    std::shared_ptr<orchestrator::SharedOrchestratorState> state =
        std::make_shared<orchestrator::SharedOrchestratorState>();
    std::shared_ptr<PendingHapticCheck> pending = std::make_shared<PendingHapticCheck>();
    std::shared_ptr<ActionLog> log = std::make_shared<ActionLog>();
    std::optional<HapticRequestReceiver> haptic_rx;
    std::uint64_t seen_cues = 0;
    ServerHandles handles;
    // Declared last so that it is destroyed first. A coroutine still suspended on it is then
    // dropped while the handles and the ring it uses exist.
    asio::io_context io;
};

// Ids count openings, while the generation counts every published change. With first id n and
// generation g, the closing gives g+1 and no new id, and the next opening gives id n+1 and
// generation g+2.
TEST_F(ActionRing, ARequestWhileARingIsOpenClosesItWithoutTakingANumber) {
    open();
    const auto first = open_id();
    const auto generation = published().generation;
    ASSERT_TRUE(published().invocation);
    EXPECT_EQ(published().invocation->invocation_id, first);

    open(kKey);  // toggles
    EXPECT_FALSE(session());
    EXPECT_FALSE(published().invocation);
    EXPECT_EQ(published().generation, generation + 1);

    open();
    EXPECT_EQ(open_id(), first + 1);
    EXPECT_EQ(published().generation, generation + 2);

    // An expired ring is not open: the request opens a new one.
    clock.advance(18s + 1ns);
    open();
    EXPECT_EQ(open_id(), first + 2);
}

// Each layout occupies a different slot, so the position of the shown slot alone tells which
// layout was chosen.
TEST_F(ActionRing, TheLayoutIsTheApplicationsOwnItsExeKeyOrTheDefault) {
    const auto app = layout({{RingPosition::Top, entry(ActionKind::Copy)}});
    const auto exe = layout({{RingPosition::Left, entry(ActionKind::Paste)}});
    const auto fallback = layout({{RingPosition::Bottom, entry(ActionKind::Undo)}});
    binding::ActionRingConfig config;
    config.default_layout = fallback;
    config.per_app = {{"com.example.app", app}, {"exe:tool.exe", exe}, {"com.example.empty", layout({})}};
    binding::ActionRingConfig off = config;
    off.enabled = false;

    struct Case {
        const char* name;
        std::optional<binding::ActionRingConfig> config;  // none: no entry for the device
        std::optional<std::string> focused;
        std::optional<binding::ActionRingLayout> shown;  // none: no ring
    };
    // The executable case matches on the lower-cased file name: `TOOL.EXE` at the end of the path
    // finds `exe:tool.exe`. An empty layout for an application still counts as its layout, so
    // there is no ring at all instead of the default one. A device without an entry gets the
    // built-in ring, whatever is focused.
    const std::vector<Case> cases = {
        {"per-app", config, "com.example.app", app},
        {"exe fallback", config, "C:\\Program Files\\Tools\\TOOL.EXE", exe},
        {"whole id first", config, "exe:tool.exe", exe},
        {"default", config, "com.example.other", fallback},
        {"nothing focused", config, std::nullopt, fallback},
        {"empty per-app layout", config, "com.example.empty", std::nullopt},
        {"ring off", off, "com.example.app", std::nullopt},
        {"no entry", std::nullopt, "com.example.app", binding::default_action_ring()},
    };
    for (const auto& c : cases) {
        // Removes the entry of the case before, without which the "no entry" case would still find
        // one.
        state->state.config.devices.clear();
        if (c.config) configure(*c.config);
        state->state.focused_app = c.focused;
        open();
        auto s = session();
        ASSERT_EQ(s.has_value(), c.shown.has_value()) << c.name;
        if (!s) continue;
        std::vector<RingPosition> positions;
        for (const auto& [p, slot] : s->slots) positions.push_back(p);
        std::vector<RingPosition> expected;
        for (const auto& [p, e] : c.shown->slots) expected.push_back(p);
        EXPECT_EQ(positions, expected) << c.name;
        // Only the first slot's action is compared; the positions above are compared in full.
        EXPECT_EQ(s->slots.begin()->second.action, c.shown->slots.begin()->second.action.action()) << c.name;
        EXPECT_EQ(s->invocation.target_app, c.focused) << c.name;
        EXPECT_EQ(s->route.has_value(), true) << c.name;  // haptics on in every configuration here
        // Without this the next case's `open()` would close this ring instead of opening its own.
        open();                                           // closes it
    }
}

// The flag in the middle of a slot entry is true when the label is the configuration's own. An
// empty label counts as one, so Top shows an empty text with the flag set and does not fall back
// to the action's name, while its unset icon still does fall back.
TEST_F(ActionRing, SlotsShowTheirOwnLabelAndIconElseTheActionsDefaults) {
    binding::ActionRingConfig config;
    config.default_layout = layout({{RingPosition::Left, entry(ActionKind::BrowserBack)},
                                    {RingPosition::Right, entry(ActionKind::Copy, RingIcon::Star, "Grab")},
                                    {RingPosition::Top, entry(ActionKind::Paste, std::nullopt, "")}});
    configure(config);
    open();
    const auto shown = session()->invocation.slots;
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown.at(RingPosition::Left),
              (ipc::RingSlotEntry{binding::action_label(binding::Action(ActionKind::BrowserBack)), false,
                                  RingIcon::ArrowLeft}));
    EXPECT_EQ(shown.at(RingPosition::Right), (ipc::RingSlotEntry{"Grab", true, RingIcon::Star}));
    EXPECT_EQ(shown.at(RingPosition::Top), (ipc::RingSlotEntry{"", true, RingIcon::Paste}));
}

// Each failing condition takes away only the haptic route. The ring itself opens in all five
// cases, even for a device that is offline.
TEST_F(ActionRing, TheHapticDeviceIsSetOnlyWhenHapticsAreOnAndTheDeviceIsConnectedAndCapable) {
    struct Case {
        const char* name;
        bool haptics;
        std::function<void(orchestrator::DeviceEntry&)> change;
        bool routed;
    };
    const std::vector<Case> cases = {
        {"capable", true, [](orchestrator::DeviceEntry&) {}, true},
        {"haptics off", false, [](orchestrator::DeviceEntry&) {}, false},
        {"offline", true, [](orchestrator::DeviceEntry& d) { d.online = false; }, false},
        {"capabilities unknown", true, [](orchestrator::DeviceEntry& d) { d.capabilities.reset(); }, false},
        {"not capable", true, [](orchestrator::DeviceEntry& d) { d.capabilities->haptic_feedback = false; },
         false},
    };
    for (const auto& c : cases) {
        binding::ActionRingConfig config;
        config.haptics = c.haptics;
        configure(config);
        auto device = haptic_mouse();
        c.change(device);
        state->state.devices = {device};
        // Clears what the previous case left, so the comparison below can only pass on what this
        // opening wrote.
        pending->route.reset();
        open();
        ASSERT_TRUE(session()) << c.name;
        EXPECT_EQ(session()->route, c.routed ? std::optional(kRoute) : std::nullopt) << c.name;
        EXPECT_EQ(pending->route, session()->route) << c.name;  // the first cue checks the firmware
        EXPECT_FALSE(session()->hovered) << c.name;
        open();
    }
}

// The raw device comes first in the list, so index 0 selects it and index 1 the mouse.
TEST_F(ActionRing, TheDeviceIsTheRequestsOrTheSelectedOneButNeverARawRoute) {
    orchestrator::DeviceEntry raw = haptic_mouse();
    raw.config_key = "raw:1";
    raw.route = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "x"};
    state->state.devices = {raw, haptic_mouse()};
    state->state.current_device = 0;
    open();
    EXPECT_FALSE(session());  // the selected device is a raw one
    open("elsewhere");
    EXPECT_FALSE(session());
    // A key in the request goes before the selection, which is still the raw device here.
    open(kKey);
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->device_key, kKey);
    // Closing works although the selected device could not open a ring.
    open();
    // One past the end of the two-entry list: the request is dropped and no ring opens.
    state->state.current_device = 2;
    open();
    EXPECT_FALSE(session());
    state->state.current_device = 1;
    open();
    EXPECT_TRUE(session());
}

// A ring is still alive at exactly 18 s and gone at 18.5 s. The hover taken at 18 s does not
// extend it.
TEST_F(ActionRing, AHoverAfterTheRingsLifetimeFindsNoRingAndPublishesItsClosing) {
    open();
    const auto id = open_id();
    clock.advance(18s);
    EXPECT_EQ(hover(id, RingPosition::Top), RingAnswer::taken());
    clock.advance(500ms);
    // Read after the clock has moved, so the step to `generation + 1` below comes from the hover
    // that finds the ring expired and not from the passing of time.
    const auto generation = published().generation;
    EXPECT_EQ(hover(id, RingPosition::Left), RingAnswer::rejected(RingRejection::UnknownRing));
    EXPECT_FALSE(session());
    EXPECT_EQ(published().generation, generation + 1);
    EXPECT_FALSE(published().invocation);
}

// The cue follows a change of the hovered slot. Two hovers on Top give one cue; going on to Right
// and back to Top gives two more.
TEST_F(ActionRing, OnlyAMoveToAnotherOccupiedSlotAsksForACue) {
    binding::ActionRingConfig config;
    config.default_layout = layout(
        {{RingPosition::Top, entry(ActionKind::Copy)}, {RingPosition::Right, entry(ActionKind::Paste)}});
    configure(config);
    open();
    const auto id = open_id();
    cues();
    EXPECT_EQ(hover(id, RingPosition::Top), RingAnswer::taken());
    EXPECT_EQ(hover(id, RingPosition::Top), RingAnswer::taken());
    EXPECT_EQ(cues(), 1u);
    const auto cue = last_cue();
    EXPECT_EQ(cue.route, kRoute);
    EXPECT_EQ(cue.effect, 4);
    EXPECT_EQ(cue.interaction, "hover");

    EXPECT_EQ(hover(id, RingPosition::Right), RingAnswer::taken());
    EXPECT_EQ(hover(id, RingPosition::Top), RingAnswer::taken());
    EXPECT_EQ(cues(), 2u);

    // A rejected hover changes nothing: the hovered slot stays Top and no cue is sent, whether the
    // slot is empty or the id is wrong.
    EXPECT_EQ(hover(id, RingPosition::Bottom), RingAnswer::rejected(RingRejection::EmptySlot));
    EXPECT_EQ(session()->hovered, RingPosition::Top);
    EXPECT_EQ(hover(id + 1, RingPosition::Top), RingAnswer::rejected(RingRejection::UnknownRing));
    EXPECT_EQ(cues(), 0u);

    // A ring without a haptic device takes hovers without cues.
    open();
    config.haptics = false;
    configure(config);
    open();
    EXPECT_EQ(hover(open_id(), RingPosition::Right), RingAnswer::taken());
    EXPECT_EQ(session()->hovered, RingPosition::Right);
    EXPECT_EQ(cues(), 0u);
}

// Activation ends the ring, so a second one with the same id finds no ring and the action cannot
// run twice. A rejected activation on an empty slot leaves the ring open for another try.
TEST_F(ActionRing, ActivatingAnOccupiedSlotRunsItsActionOnceAndClosesTheRing) {
    binding::ActionRingConfig config;
    config.default_layout = layout(
        {{RingPosition::Top, entry(ActionKind::Copy)}, {RingPosition::Left, entry(ActionKind::BrowserBack)}});
    configure(config);
    open();
    auto id = open_id();
    cues();
    EXPECT_EQ(activate(id, RingPosition::Bottom), RingAnswer::rejected(RingRejection::EmptySlot));
    EXPECT_TRUE(session());
    EXPECT_EQ(activate(id, RingPosition::Top), RingAnswer::taken());
    EXPECT_EQ(log->injected, std::vector<ActionKind>{ActionKind::Copy});
    EXPECT_FALSE(session());
    EXPECT_FALSE(published().invocation);
    // Counts from before the rejected activation, so it also shows that the rejection sent no cue.
    EXPECT_EQ(cues(), 1u);
    const auto cue = last_cue();
    EXPECT_EQ(cue.route, kRoute);
    EXPECT_EQ(cue.effect, 1);
    EXPECT_EQ(cue.interaction, "activation");
    EXPECT_EQ(activate(id, RingPosition::Top), RingAnswer::rejected(RingRejection::UnknownRing));
    EXPECT_EQ(hover(id, RingPosition::Top), RingAnswer::rejected(RingRejection::UnknownRing));
    EXPECT_EQ(log->injected.size(), 1u);

    // Browser navigation goes to Safari while it is frontmost, else to the generic target.
    for (std::int32_t safari : {42, 0}) {
        // Set before the ring opens, and the ring is opened anew in each pass because activation
        // closes it. Pid 42 gives the Safari target with that pid, and 0 stands for Safari not
        // being frontmost.
        inject::FRONTMOST_SAFARI_PID.store(safari);
        open();
        EXPECT_EQ(activate(open_id(), RingPosition::Left), RingAnswer::taken());
    }
    EXPECT_EQ(log->browser, (std::vector<inject::ResolvedActionTarget>{inject::resolved_target::Safari{42},
                                                                       inject::resolved_target::Generic{}}));
}

// An expired session stays stored until some call touches it. Cancel compares only the id, so 30 s
// on, well past the 18 s lifetime, it still removes the session and publishes the closing.
TEST_F(ActionRing, CancelClosesOnlyTheRingOfItsIdEvenOnceExpired) {
    open();
    const auto id = open_id();
    handle_action_ring_cancel(handles, {id + 1});
    EXPECT_TRUE(session());
    clock.advance(30s);
    handle_action_ring_cancel(handles, {id});
    EXPECT_FALSE(session());
    EXPECT_FALSE(published().invocation);
    EXPECT_FALSE(handle_next_action_ring().ring);
}

// An observer passes the generation it last saw. If that differs from the current one it has
// missed a change and gets the present state at once; if they are equal it waits.
TEST_F(ActionRing, ObserveAnswersAtOnceForAStaleGenerationElseOnTheNextChangeOrAfterTwentySeconds) {
    open();
    const auto now = published();
    auto stale = run(handle_observe_action_ring(handles, {now.generation - 1}));
    EXPECT_EQ(stale.generation, now.generation);
    EXPECT_EQ(stale.ring, now.invocation);
    EXPECT_FALSE(handle_next_action_ring().ring);  // even while a ring is open

    auto waiting = quilmet::testing::spawn(io, handle_observe_action_ring(handles, {now.generation}));
    // Lets the observer reach its wait before the ring is cancelled. Otherwise it would find its
    // generation already stale and take the immediate path, leaving the wake-up untested.
    quilmet::testing::settle(io);
    EXPECT_FALSE(waiting.ready());
    handle_action_ring_cancel(handles, {open_id()});
    quilmet::testing::settle(io);
    ASSERT_TRUE(waiting.ready());
    auto closed = waiting.get();
    EXPECT_EQ(closed.generation, now.generation + 1);
    EXPECT_FALSE(closed.ring);

    auto quiet = quilmet::testing::spawn(io, handle_observe_action_ring(handles, {closed.generation}));
    // The observer must be waiting before the clock moves, since its twenty seconds count from the
    // time it reads when it starts.
    quilmet::testing::settle(io);
    handle_action_ring_cancel(handles, {12345});  // publishes nothing new
    clock.advance(20s - 1ns);
    quilmet::testing::settle(io);
    EXPECT_FALSE(quiet.ready());
    clock.advance(1ns);
    quilmet::testing::settle(io);
    ASSERT_TRUE(quiet.ready());
    // The time-out answers with the unchanged generation, so the caller can simply ask again with
    // it.
    EXPECT_EQ(quiet.get().generation, closed.generation);
}

// Goes through the request dispatcher without a socket. The server is built before the ring opens
// and still finds it, because the handles share the ring runtime.
TEST_F(ActionRing, TheServiceDispatchesTheRingMethods) {
    AgentServer server(handles);
    open();
    auto reply =
        run(serve_agent_request(server, log::Span{}, ipc::RequestContext{},
                                ipc::AgentRequest{rq::ActionRingHover{open_id(), RingPosition::Top}}));
    ASSERT_TRUE(reply);
    const auto* hovered = reply->get_if<ipc::response::ActionRingHover>();
    ASSERT_NE(hovered, nullptr);
    EXPECT_EQ(hovered->answer, RingAnswer::taken());
}

}  // namespace
}  // namespace quilmet::agent::server
