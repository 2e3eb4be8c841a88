/*
 * Moves the display under the cursor one Space forward or back, with at most one switch in flight
 * in the process. The requester claims SPACE_SWITCH_PENDING, starts a worker and waits until the
 * swipe is posted or given up, not for its confirmation. The worker reads the Space list twice,
 * posts the swipe and rereads until the target Space is current. A shared handshake settles
 * whether a late swipe may still go out, and the flag stays set until the worker is done.
 */
#include "quilmet/inject/space_switch.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/workspace.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::inject {

std::atomic<bool> SPACE_SWITCH_PENDING{false};

namespace {

constexpr std::string_view kSpacesTarget = "quilmet_inject::inject::macos::spaces";
constexpr std::string_view kSwitchTarget = "quilmet_inject::inject::space_switch";

using SwitchResult = Result<SpaceSwitchOutcome, SpaceSwitchError>;

// The release store pairs with the acquire in request_space_switch, so the next holder sees what
// this one wrote. notify_all wakes threads blocked in a wait on the flag.
void clear_flag(std::atomic<bool>& flag) {
    flag.store(false, std::memory_order_release);
    flag.notify_all();
}

// An empty result means the thread started; otherwise it holds the error text.
std::optional<std::string> spawn_detached(std::string name, std::function<void()> body) {
    try {
        runtime::spawn_thread(std::move(name), std::move(body)).detach();
        return std::nullopt;
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }
}

// The active-Space observer for the worker's lifetime.
class SpaceObserver {
public:
    SpaceObserver(std::shared_ptr<platform::Workspace> workspace, runtime::Sender<SpaceChanged> changes)
        : workspace_(std::move(workspace)) {
        if (!workspace_) return;
        token_ = workspace_->add_workspace_observer(platform::NS_WORKSPACE_ACTIVE_SPACE_DID_CHANGE,
                                                    [changes]() mutable {
                                                        // Never waits: a full or closed channel drops the token.
                                                        runtime::run_guarded([&] { (void)changes.try_send({}); });
                                                    });
    }
    ~SpaceObserver() {
        if (workspace_ && token_ != 0) workspace_->remove_workspace_observer(token_);
    }
    SpaceObserver(const SpaceObserver&) = delete;
    SpaceObserver& operator=(const SpaceObserver&) = delete;

private:
    std::shared_ptr<platform::Workspace> workspace_;
    // Stays 0 when no workspace is installed, and then the destructor removes nothing.
    platform::ObserverToken token_ = 0;
};

std::vector<log::Field> reading_fields(const SpaceState& s) {
    return {{"display", s.display}, {"current", s.current}, {"ordered", fmt::format("{}", s.ordered)}};
}

// Checks the first reading; the DEBUG line and Unavailable when it cannot be used.
bool valid_reading(const SpaceState& s) {
    constexpr std::string_view failed = "Space target: the read Space list failed validation";
    constexpr std::string_view not_listed = "Space target: the current Space is not in the ordered list";
    if (s.display.empty() || s.current == 0) {
        log::debug(kSwitchTarget, failed, reading_fields(s));
        return false;
    }
    if (s.ordered.empty()) {
        log::debug(kSwitchTarget, not_listed, reading_fields(s));
        return false;
    }
    // The set drops repeats, so {3, 5, 5} has size 2 against 3 and is refused: a repeated id would
    // leave the position of the current Space ambiguous.
    const std::set<std::uint64_t> distinct(s.ordered.begin(), s.ordered.end());
    if (distinct.contains(0) || distinct.size() != s.ordered.size()) {
        log::debug(kSwitchTarget, failed, reading_fields(s));
        return false;
    }
    if (!distinct.contains(s.current)) {
        log::debug(kSwitchTarget, not_listed, reading_fields(s));
        return false;
    }
    return true;
}

// Steps up to the confirmation; what is held is released when this returns.
SwitchResult switch_spaces(SpaceSwitchRequest& request) {
    const auto& clock = *request.clock;
    const auto symbols = skylight_symbols();
    auto uuid = symbols ? display_uuid_text(*symbols, request.display) : std::nullopt;
    if (!uuid) return err(SpaceSwitchError::Unavailable);

    // One slot is enough, because a waiting token already forces another reading and further
    // changes add nothing to it.
    auto [changes_tx, changes_rx] = runtime::channel<SpaceChanged>(1);
    // The worker keeps a sender of its own, so that the channel never closes under its waits.
    SpaceObserver observer(platform::Installed<platform::Workspace>::get(), changes_tx);
    // Limits the confirmation below. The deadline in the handshake was set earlier, by the
    // requester, and limits only the posting.
    const auto start = clock.now();

    auto first = read_space_state(*symbols, *uuid, request.display, changes_rx);
    if (!first) return err(first.error());
    if (!valid_reading(*first)) return err(SpaceSwitchError::Unavailable);

    const auto& ordered = first->ordered;
    // valid_reading has shown that current is listed exactly once, so i is in range. With ordered
    // {3, 5, 7} and current 5, i is 1: Next aims at 7, the other direction at 3. From 7, i + 1
    // equals the size 3, and the result is a boundary rather than a wrap to the first Space.
    const auto i = static_cast<std::size_t>(std::find(ordered.begin(), ordered.end(), first->current) - ordered.begin());
    std::uint64_t target = 0;
    if (request.direction == SpaceDirection::Next) {
        if (i + 1 >= ordered.size()) return SpaceSwitchOutcome::boundary();
        target = ordered[i + 1];
    } else {
        if (i == 0) return SpaceSwitchOutcome::boundary();
        target = ordered[i - 1];
    }

    auto second = read_space_state(*symbols, *uuid, request.display, changes_rx);
    if (!second) return err(second.error());
    // The swipe is relative, so target is right only if nothing moved since it was chosen.
    if (*second != *first) return err(SpaceSwitchError::ContextChanged);

    // A moved-from optional still holds a value, so the reset is needed to mark the answer as
    // gone. The sender now belongs to post_dock_swipe, which wakes the requester by dropping it
    // even when it fails.
    auto answer = std::move(*request.answer);
    request.answer.reset();
    auto posted = post_dock_swipe(request.display, request.direction, std::move(answer), std::move(request.handshake),
                                  clock);
    if (!posted) return err(posted.error());

    // Each pass reads before it checks the time, so a switch that lands during the last wait still
    // counts. Going from 5 to 7, a reading of 7 is success, 5 waits for a change or for the
    // remaining time, and 3 means something else moved the display.
    for (;;) {
        auto now_state = read_space_state(*symbols, *uuid, request.display, changes_rx);
        if (!now_state) return err(now_state.error());
        if (now_state->display != first->display || now_state->ordered != first->ordered) {
            return err(SpaceSwitchError::ContextChanged);
        }
        if (now_state->current == target) return SpaceSwitchOutcome::reached(target);
        if (now_state->current != first->current) return err(SpaceSwitchError::ContextChanged);
        const auto elapsed = clock.now() - start;
        if (elapsed >= SPACE_SWITCH_DEADLINE) return err(SpaceSwitchError::TimedOut);
        (void)changes_rx.recv_for(clock, SPACE_SWITCH_DEADLINE - elapsed);
    }
}

}  // namespace

SpaceSwitchRequest::SpaceSwitchRequest(runtime::UnboundedSender<SwipePosted> answer_tx,
                                       std::shared_ptr<SwitchHandshake> shared, std::atomic<bool>* flag,
                                       platform::DisplayId display_id, SpaceDirection dir, const runtime::Clock& c)
    : answer(std::move(answer_tx)),
      handshake(std::move(shared)),
      pending(flag),
      display(display_id),
      direction(dir),
      clock(&c) {}

// Leaves other without its answer, handshake and flag, so that its destructor cannot clear the
// flag while the new owner is still at work.
SpaceSwitchRequest::SpaceSwitchRequest(SpaceSwitchRequest&& other) noexcept
    : answer(std::exchange(other.answer, std::nullopt)),
      handshake(std::move(other.handshake)),
      pending(std::exchange(other.pending, nullptr)),
      display(other.display),
      direction(other.direction),
      clock(other.clock) {}

SpaceSwitchRequest::~SpaceSwitchRequest() {
    // The flag goes last: once it reads false another request may start, and this one must hold
    // nothing by then.
    answer.reset();
    handshake.reset();
    clear_pending();
}

void SpaceSwitchRequest::clear_pending() {
    // The exchange lets run_space_switch clear early and the destructor call again without
    // clearing a flag that a later request has claimed.
    if (auto* flag = std::exchange(pending, nullptr)) clear_flag(*flag);
}

void run_space_switch(SpaceSwitchRequest request) {
    std::optional<platform::AutoreleasePool> pool(std::in_place);
    const auto result = switch_spaces(request);
    // A requester still waiting stops now: nothing will be posted any more.
    request.answer.reset();
    request.handshake.reset();
    if (result) {
        log::debug(kSpacesTarget, "Space switch result",
                   {{"display_id", request.display}, {"direction", request.direction}, {"outcome", *result}});
    } else {
        log::warn(kSpacesTarget, "Space switch unconfirmed — no retry",
                  {{"display_id", request.display}, {"direction", request.direction}, {"error", result.error()}});
    }
    // Drained before the flag clears, so this switch's autoreleased objects are gone before the
    // next can begin.
    pool.reset();
    request.clear_pending();
}

void request_space_switch(SpaceDirection direction) {
    request_space_switch(direction, runtime::real_clock(), spawn_detached);
}

void request_space_switch(SpaceDirection direction, const runtime::Clock& clock, const DetachedSpawner& spawn) {
    bool expected = false;
    if (!SPACE_SWITCH_PENDING.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        log::debug(kSpacesTarget, "Space switch already pending — skipped", {{"direction", direction}});
        return;
    }
    const auto display = cursor_display();
    if (!display) {
        log::warn(kSpacesTarget, "Space switch: cursor display unavailable", {{"direction", direction}});
        // No request owns the flag yet, so it is cleared by hand; once one is built below, its
        // destructor does it.
        clear_flag(SPACE_SWITCH_PENDING);
        return;
    }
    auto handshake = std::make_shared<SwitchHandshake>(clock.now() + SPACE_SWITCH_DEADLINE);
    auto [answer_tx, answer_rx] = runtime::unbounded_channel<SwipePosted>();
    // Shared because std::function needs a copyable closure, while a request can only be moved.
    auto request = std::make_shared<SpaceSwitchRequest>(std::move(answer_tx), handshake, &SPACE_SWITCH_PENDING,
                                                        *display, direction, clock);
    auto failure = spawn("quilmet-spaces", [request] { run_space_switch(std::move(*request)); });
    // Leaves the closure as the only owner. When the spawn fails and the closure is destroyed, the
    // request's destructor clears the flag, so the failure branch does not.
    request.reset();
    if (failure) {
        log::warn(kSwitchTarget, "Space switch worker unavailable", {{"error", *failure}});
        log::warn(kSpacesTarget, "Space switch preparation failed — no retry",
                  {{"error", SpaceSwitchError::Unavailable}});
        return;
    }
    auto answer = answer_rx.recv_until(clock, handshake->deadline);
    if (answer || answer.error() == runtime::RecvTimeoutError::Closed) return;
    auto found = SwitchHandshake::Pending;
    // Reaching Abandoned bars the worker from posting later. If the exchange fails because the
    // state is already Abandoned, the worker met the deadline itself, and the timeout is reported
    // all the same.
    if (!handshake->leave_pending(SwitchHandshake::Abandoned, &found) && found == SwitchHandshake::Committed) {
        // The worker is posting right now: its answer is certain to come.
        (void)answer_rx.recv();
        return;
    }
    log::warn(kSpacesTarget, "Space switch preparation failed — no retry", {{"error", SpaceSwitchError::TimedOut}});
}

}  // namespace quilmet::inject
