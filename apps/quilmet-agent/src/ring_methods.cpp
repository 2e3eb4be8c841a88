/*
 * Handles the action ring's IPC requests against one shared ActionRingRuntime. Hover, activate and
 * cancel work on its optional session under session_mutex and publish the result; observing waits
 * on the invocation watch without taking that lock. Activation takes the session out under the
 * lock and runs the chosen action after releasing it. ring_method picks the handler for a request.
 */
#include "quilmet/agent/ring_methods.hpp"

#include <asio/use_awaitable.hpp>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "method_reply.hpp"
#include "quilmet/agent-core/runtime/action.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/select.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent::server {

namespace {

namespace orchestrator = agent_core::orchestrator;
namespace ir = agent_core::input_runtime;
namespace rq = ipc::request;
namespace rs = ipc::response;
using ipc::RingAnswer;
using ipc::RingRejection;

// The steps hover and activate share, under the session lock: close an expired session, publish,
// then find the session of this id with this slot occupied.
std::optional<RingRejection> open_session_for(orchestrator::ActionRingRuntime& ring, std::uint64_t id,
                                              ipc::RingSlot slot) {
    // A session past its time is dropped before the id check, so a late request with the right id
    // still gets UnknownRing.
    if (ring.session && orchestrator::ring_session_expired(*ring.session, ring.clock->now()))
        ring.session.reset();
    // Comes before the rejections below, so a session dropped above is published even when this
    // request is refused.
    orchestrator::publish_context_if_changed(ring, ring.session);
    // With session 7 open, a request for ring 6 gets UnknownRing, and one for ring 7 naming an
    // unoccupied slot gets EmptySlot.
    if (!ring.session || ring.session->id != id) return RingRejection::UnknownRing;
    if (!ring.session->slots.contains(slot)) return RingRejection::EmptySlot;
    return std::nullopt;
}

// Runs the action where blocking is allowed (opening an application waits for it), and answers
// once it has been carried out or dispatched.
asio::awaitable<void> run_chosen_action(ir::ActionContext context, core::binding::Action action,
                                        std::optional<std::string> device_key) {
    // Captured before the thread starts, so the action keeps this target however late the thread
    // gets to run.
    const ir::ActionTarget target = ir::capture_action_target(std::nullopt);
    auto [done, finished] = runtime::oneshot<bool>();
    // The job owns everything it uses, because a detached thread can outlive this coroutine. It
    // moves its sender out when it runs, so it can run only once.
    auto body = [context = std::move(context), action = std::move(action), device_key = std::move(device_key),
                 target, done = std::move(done)]() mutable {
        runtime::run_guarded([&] { ir::run_action(context, action, device_key, target); });
        (void)std::move(done).send(true);
    };
    // Shared, so that a thread that cannot be started leaves the job whole for this one.
    auto job = std::make_shared<decltype(body)>(std::move(body));
    // In the fallback the job blocks this thread until the action returns, and its result has been
    // sent before the wait below begins.
    try {
        std::thread([job] { (*job)(); }).detach();
    } catch (const std::system_error&) {
        (*job)();
    }
    auto waiting = finished.async_recv(asio::use_awaitable);
    (void)co_await std::move(waiting);
}

using detail::answer;
using detail::ready;


}  // namespace

// Gives the same empty answer whatever the ring's state; handle_observe_action_ring is the call
// that reports invocations.
rs::NextActionRing handle_next_action_ring() {
    return rs::NextActionRing{std::nullopt};
}

// Only a change of slot asks for a haptic. From no hovered slot, hovering A, A, B is answered with
// taken three times but requests at most two haptics, and none when the session has no route.
rs::ActionRingHover handle_action_ring_hover(const ServerHandles& handles,
                                             const rq::ActionRingHover& request) {
    orchestrator::ActionRingRuntime& ring = *handles.ring;
    std::optional<core::hid::DeviceRoute> route;
    {
        // The lock covers the session only; the route is copied out so that the haptic request is
        // sent after the lock is released.
        std::lock_guard lock(ring.session_mutex);
        if (auto rejected = open_session_for(ring, request.number, request.slot)) {
            return rs::ActionRingHover{RingAnswer::rejected(*rejected)};
        }
        auto& session = *ring.session;
        if (session.hovered == request.slot) return rs::ActionRingHover{RingAnswer::taken()};
        session.hovered = request.slot;
        route = session.route;
    }
    if (route) send_haptic_request(handles.haptic_requests, {std::move(route), kHoverHapticEffect, "hover"});
    return rs::ActionRingHover{RingAnswer::taken()};
}

asio::awaitable<rs::ActionRingActivate> handle_action_ring_activate(ServerHandles handles,
                                                                    rq::ActionRingActivate request) {
    orchestrator::ActionRingRuntime& ring = *handles.ring;
    std::optional<orchestrator::RingSession> taken;
    {
        // This scope must end before the co_await below: a std::mutex has to be unlocked by the
        // thread that locked it, and a coroutine may resume on another one.
        std::lock_guard lock(ring.session_mutex);
        if (auto rejected = open_session_for(ring, request.number, request.slot)) {
            co_return rs::ActionRingActivate{RingAnswer::rejected(*rejected)};
        }
        // Taking the session out makes activation happen once: a second request with the same id
        // finds no session and gets UnknownRing.
        taken = std::exchange(ring.session, std::nullopt);
        // open_session_for published while the session was still in place, so its removal has to
        // be published again.
        orchestrator::publish_context_if_changed(ring, ring.session);
    }
    // The slot is known to exist, since open_session_for checked it under the same lock that the
    // session was taken under.
    auto chosen = std::move(taken->slots.at(request.slot).action);
    if (handles.actions) {
        auto run = run_chosen_action(*handles.actions, std::move(chosen), std::move(taken->device_key));
        co_await std::move(run);
    }
    // Reached only after the action's wait has ended. Without an action context the haptic and the
    // taken answer still follow.
    if (taken->route) {
        send_haptic_request(handles.haptic_requests,
                            {std::move(taken->route), kActivationHapticEffect, "activation"});
    }
    co_return rs::ActionRingActivate{RingAnswer::taken()};
}

rs::ActionRingCancel handle_action_ring_cancel(const ServerHandles& handles,
                                               const rq::ActionRingCancel& request) {
    orchestrator::ActionRingRuntime& ring = *handles.ring;
    std::lock_guard lock(ring.session_mutex);
    // A stale or repeated cancel leaves a session with another id open and gets the same answer as
    // one that closed its ring.
    if (ring.session && ring.session->id == request.number) ring.session.reset();
    orchestrator::publish_context_if_changed(ring, ring.session);
    return rs::ActionRingCancel{};
}

// A long poll: request.number is the generation the caller already has. If it sends 4 while 4 is
// current, it waits and gets 5 when that is published, or 4 again at the deadline. If 5 is already
// current, the answer is immediate.
asio::awaitable<rs::ObserveActionRing> handle_observe_action_ring(ServerHandles handles,
                                                                  rq::ObserveActionRing request) {
    const auto ring = handles.ring;
    const runtime::Clock& clock = *ring->clock;
    // Fixed once outside the loop, so a wakeup that leaves the generation unchanged does not
    // extend the wait.
    const runtime::Instant deadline = clock.now() + kObserveRingWait;
    auto published = ring->invocation.subscribe();
    auto current = [&] {
        auto value = published.borrow_and_update();
        return rs::ObserveActionRing{value->generation, value->invocation};
    };
    for (;;) {
        auto now = current();
        if (now.generation != request.number) co_return now;
        bool over = false;
        runtime::Select select;
        // A report of false ends the wait as the deadline does; true goes round the loop to
        // compare generations again.
        select.changed(published, [&](bool changed) { over = !changed; });
        select.timer(clock, deadline, [&] { over = true; });
        auto waiting = select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
        (void)co_await std::move(waiting);
        // Read afresh, so a value published just as the wait ended is still delivered.
        if (over) co_return current();
    }
}

std::optional<asio::awaitable<std::optional<ipc::AgentResponse>>> ring_method(
    const ServerHandles& h, const ipc::AgentRequest& request) {
    // The handlers dereference handles.ring, so this test has to come first. An empty outer
    // optional means the request was not taken here, which differs from a handler whose reply is
    // empty.
    if (!h.ring) return std::nullopt;
    if (request.get_if<rq::NextActionRing>()) return ready(handle_next_action_ring());
    if (const auto* r = request.get_if<rq::ActionRingHover>()) return ready(handle_action_ring_hover(h, *r));
    if (const auto* r = request.get_if<rq::ActionRingActivate>())
        return answer(handle_action_ring_activate(h, *r));
    if (const auto* r = request.get_if<rq::ActionRingCancel>())
        return ready(handle_action_ring_cancel(h, *r));
    if (const auto* r = request.get_if<rq::ObserveActionRing>())
        return answer(handle_observe_action_ring(h, *r));
    return std::nullopt;
}

}  // namespace quilmet::agent::server
