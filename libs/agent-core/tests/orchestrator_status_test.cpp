/*
 * Checks when publishing a pairing status wakes the subscribers: only if the new status differs
 * from the stored one in something its kind really carries. Small helpers build optional statuses,
 * and a table pairs a status before with one after and says whether that counts as a change. Each
 * row runs on a sender of its own that already holds the first status; a receiver subscribes, the
 * second status is published, and then the change flag, the generation and the stored value are
 * checked.
 */
#include <gtest/gtest.h>

#include "quilmet/agent-core/orchestrator/status.hpp"

namespace quilmet::agent_core::orchestrator {
namespace {

using P = ipc::PairingStatus;
using Failure = ipc::PairingFailure;

// Only the first byte of the address varies, which is enough to make two addresses differ. The
// devices stay in the order given, as a new order counts as a change.
std::optional<P> discovered(std::vector<std::pair<std::uint8_t, std::string>> devices) {
    P::Discovered d;
    for (auto& [first, name] : devices) d.devices.push_back({ipc::DeviceAddress{first, 2, 3, 4, 5, 6}, name});
    return P{d};
}
std::optional<P> failed(Failure f) {
    return P{P::Failed{std::move(f)}};
}
std::optional<P> keyboard(std::string key) {
    return P{P::Passkey{{ipc::PasskeyPrompt::KeyboardPasskey{key}}}};
}
// It can take the same key as keyboard(), so that a row can differ in the kind of prompt alone.
std::optional<P> mouse(std::string key, std::vector<std::uint8_t> order) {
    return P{P::Passkey{{ipc::PasskeyPrompt::MousePasskey{key, order}}}};
}

TEST(PairingStatusPublish, ChangesOnlyWhatAClientCouldTellApart) {
    struct Case {
        const char* name;
        std::optional<P> before;
        std::optional<P> after;
        bool changes;
    };
    // Most rows change one detail at a time, so a failing row points at the field that was
    // compared wrongly. In the last row a Timeout carries a text and a code that mean nothing for
    // its kind; they must be ignored.
    const Case cases[] = {
        {"both absent", std::nullopt, std::nullopt, false},
        {"absent to started", std::nullopt, P{P::Started{}}, true},
        {"started to absent", P{P::Started{}}, std::nullopt, true},
        {"started again", P{P::Started{}}, P{P::Started{}}, false},
        {"pair requested again", P{P::PairRequested{}}, P{P::PairRequested{}}, false},
        {"another variant", P{P::Started{}}, P{P::PairRequested{}}, true},
        {"same list", discovered({{1, "A"}, {7, "B"}}), discovered({{1, "A"}, {7, "B"}}), false},
        {"one more device", discovered({{1, "A"}}), discovered({{1, "A"}, {7, "B"}}), true},
        {"changed name", discovered({{1, "A"}}), discovered({{1, "A2"}}), true},
        {"changed address", discovered({{1, "A"}}), discovered({{9, "A"}}), true},
        {"reordered", discovered({{1, "A"}, {7, "B"}}), discovered({{7, "B"}, {1, "A"}}), true},
        {"same passkey", keyboard("123456"), keyboard("123456"), false},
        {"other passkey", keyboard("123456"), keyboard("654321"), true},
        {"keyboard to mouse", keyboard("123456"), mouse("123456", {}), true},
        {"click order", mouse("12", {0, 1}), mouse("12", {1, 0}), true},
        {"same slot", P{P::Paired{2}}, P{P::Paired{2}}, false},
        {"other slot", P{P::Paired{2}}, P{P::Paired{3}}, true},
        {"same hid text", failed(Failure::hid("gone")), failed(Failure::hid("gone")), false},
        {"other hid text", failed(Failure::hid("gone")), failed(Failure::hid("lost")), true},
        {"other register text", failed(Failure::reg("a")), failed(Failure::reg("b")), true},
        {"other receiver code", failed(Failure::receiver_reported(1)), failed(Failure::receiver_reported(2)),
         true},
        {"another failure kind", failed(Failure::of(Failure::Kind::Timeout)),
         failed(Failure::of(Failure::Kind::Cancelled)), true},
        {"stray text on a kind without one", failed(Failure::of(Failure::Kind::Timeout)),
         failed(Failure{Failure::Kind::Timeout, "x", 4}), false},
    };
    for (const auto& c : cases) {
        RuntimeStatus initial;
        initial.snapshot.pairing = c.before;
        RuntimeStatusSender status(initial);
        // The receiver has to exist before the publication, as has_changed() tells only what
        // happened since it subscribed.
        auto rx = status.subscribe();
        publish_pairing_status_if_changed(status, c.after);
        EXPECT_EQ(rx.has_changed(), c.changes) << c.name;
        // A new status starts at generation 1, so one real change gives 2 and a skipped one leaves
        // 1.
        EXPECT_EQ(status.borrow()->generation, c.changes ? 2u : 1u) << c.name;
        if (c.changes) {
            EXPECT_EQ(status.borrow()->snapshot.pairing, c.after) << c.name;
        }
    }
}

}  // namespace
}  // namespace quilmet::agent_core::orchestrator
