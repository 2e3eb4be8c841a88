/*
 * Exercises how a ring session becomes an invocation on a watch channel, and when that counts as
 * news. One path compares the session's invocation with the published one and bumps the generation
 * only if they differ. The other first checks the stored session's age and content, and closes it
 * if it has expired or has no slots. Both tests read the outcome through a receiver's generation
 * and changed flag.
 */
#include <gtest/gtest.h>

#include "quilmet/agent-core/orchestrator/action_ring.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::orchestrator {
namespace {

using namespace std::chrono_literals;
using ipc::RingSlot;

// Each label fills the same slot in both the session and its invocation, and the id is written to
// both, so the two halves agree until a test edits one of them.
RingSession session_with(std::uint64_t id, std::map<RingSlot, std::string> labels,
                         runtime::Instant shown_at = {}) {
    RingSession s;
    s.id = id;
    s.shown_at = shown_at;
    s.invocation.invocation_id = id;
    for (auto& [slot, label] : labels) {
        s.slots[slot] = RingSessionSlot{};
        s.invocation.slots[slot] = ipc::RingSlotEntry{label, false, ipc::RingIcon::Pointer};
    }
    return s;
}

struct Observed {
    std::uint64_t generation;
    bool woken;
};

Observed publish(ActionRingRuntime& ring, const std::optional<RingSession>& session) {
    // Subscribing before the publish makes has_changed() report this one call alone. borrow() does
    // not mark the value as seen, so reading the generation first leaves the flag intact.
    auto rx = ring.invocation.subscribe();
    publish_context_if_changed(ring, session);
    return {rx.borrow()->generation, rx.has_changed()};
}

TEST(ActionRingPublish, PublishesOnlyWhatTheHelperWouldSeeDiffer) {
    ActionRingRuntime ring;
    auto a = session_with(7, {{RingSlot::Top, "Copy"}});
    EXPECT_EQ(publish(ring, a).generation, 1u);
    EXPECT_EQ(ring.invocation.borrow()->invocation, a.invocation);

    auto same = a;
    EXPECT_FALSE(publish(ring, same).woken) << "the same session again";
    same.hovered = RingSlot::Top;
    same.route = core::hid::DeviceRoute{};
    EXPECT_FALSE(publish(ring, same).woken) << "hovered and route are not part of the invocation";

    struct Change {
        const char* what;
        void (*edit)(RingSession&);
    };
    // Every edit touches one part of the invocation and leaves the session's own id and slots
    // alone, so a reported change must come from comparing invocations.
    const Change changes[] = {
        {"new id, same slots", [](RingSession& s) { s.invocation.invocation_id = 8; }},
        {"label", [](RingSession& s) { s.invocation.slots[RingSlot::Top].label = "Paste"; }},
        {"flag", [](RingSession& s) { s.invocation.slots[RingSlot::Top].flag = true; }},
        {"icon", [](RingSession& s) { s.invocation.slots[RingSlot::Top].icon = ipc::RingIcon::Ban; }},
        {"another slot", [](RingSession& s) { s.invocation.slots[RingSlot::Bottom] = {}; }},
        {"target present", [](RingSession& s) { s.invocation.target_app = "com.example.app"; }},
    };
    std::uint64_t generation = 1;
    // Each round publishes twice, the edit and then the base again, so six rounds take the
    // generation from 1 to 13, and the close below makes it 14.
    for (const auto& change : changes) {
        auto changed = a;
        change.edit(changed);
        auto seen = publish(ring, changed);
        EXPECT_TRUE(seen.woken) << change.what;
        EXPECT_EQ(seen.generation, ++generation) << change.what;
        // Back to the base: a change as well.
        EXPECT_EQ(publish(ring, a).generation, ++generation) << change.what;
    }

    auto closed = publish(ring, std::nullopt);
    EXPECT_TRUE(closed.woken);
    EXPECT_EQ(closed.generation, generation + 1);
    EXPECT_FALSE(ring.invocation.borrow()->invocation);
    EXPECT_FALSE(publish(ring, std::nullopt).woken) << "a second close";
}

TEST(ActionRingPublish, LockedPublishExpiresStrictlyAfterTheLifetime) {
    testing::ManualClock clock;
    struct Case {
        runtime::Duration age;
        bool empty;
        bool open_after;
        bool result;
    };
    // The lifetime of 18 s is inclusive: 18 s stays open and one nanosecond more closes. An age of
    // -5 s, a session shown in the future, stays open too. A session without slots closes at any
    // age, here after 1 s.
    const Case cases[] = {
        {0s, false, true, true},          {18s, false, true, true}, {18500ms, false, false, false},
        {18s + 1ns, false, false, false}, {-5s, false, true, true}, {1s, true, true, false},
    };
    for (const auto& c : cases) {
        ActionRingRuntime ring(clock);
        auto shown_at = clock.now() - c.age;
        ring.session =
            c.empty ? session_with(3, {}, shown_at) : session_with(3, {{RingSlot::Left, "Undo"}}, shown_at);
        // Puts the session on the channel first, so the receiver made next starts from it and sees
        // only what the locked publish adds.
        publish_context_if_changed(ring, ring.session);
        auto rx = ring.invocation.subscribe();

        EXPECT_EQ(publish_context_locked(ring), c.result) << c.age.count();
        EXPECT_EQ(ring.session.has_value(), c.open_after) << c.age.count();
        EXPECT_EQ(rx.borrow()->invocation.has_value(), c.open_after) << c.age.count();
        EXPECT_EQ(rx.has_changed(), !c.open_after) << "only a closing publishes";
    }

    // With no session there is nothing to close, so the generation keeps its starting value of 0.
    ActionRingRuntime none(clock);
    EXPECT_FALSE(publish_context_locked(none));
    EXPECT_EQ(none.invocation.borrow()->generation, 0u);
}

}  // namespace
}  // namespace quilmet::agent_core::orchestrator
