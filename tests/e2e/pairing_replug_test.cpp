// A pairing whose Bolt receiver is unplugged and plugged back, through the real agent binary and
// the simulated hardware's control channel: the pairing ends within seconds as failed, the
// receiver's devices answer and run their bound controls again, and a new pairing completes. A
// pairing the receiver completed just before the unplug is reported as paired.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "e2e_support.hpp"

namespace quilmet::e2e {
namespace {

namespace rq = ipc::request;
namespace rs = ipc::response;
using namespace std::chrono_literals;

const ipc::DeviceAddress kNewAddress{0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x01};

struct PairingReplugCase {
    const char* name;
    bool unplug_at_passkey;  // else during discovery, before any device is offered
};

void PrintTo(const PairingReplugCase& c, std::ostream* os) { *os << c.name; }

// A mouse on the receiver's pairing list, asking for the passkey 123456.
void offer_new_mouse(testing::AgentProcess& agent, std::uint64_t receiver) {
    send_ok(agent, fmt::format("offer {} c0:ff:ee:00:00:01 0xB038 mouse SimTravel 123456", receiver));
}

void start_pairing(testing::AgentProcess& agent) {
    auto started = agent.call(rq::StartPairing{ipc::PairingSelector{std::string(kBoltUid)}});
    ASSERT_NE(answer_of<rs::StartPairing>(started), nullptr);
    ASSERT_TRUE(answer_of<rs::StartPairing>(started)->result) << "start_pairing refused";
}

// From start_pairing on an offered mouse to the receiver asking for its passkey.
void pair_up_to_the_passkey(testing::AgentProcess& agent) {
    ASSERT_NO_FATAL_FAILURE(start_pairing(agent));
    auto discovered = next_pairing_event<ipc::PairingEvent::Discovered>(agent);
    ASSERT_TRUE(discovered) << "the offered mouse was not discovered";
    const auto& device = std::get<ipc::PairingEvent::Discovered>(discovered->value).device;
    ASSERT_EQ(device.address, kNewAddress);
    auto pair = agent.call(rq::PairDevice{device.address});
    ASSERT_NE(answer_of<rs::PairDevice>(pair), nullptr);
    ASSERT_TRUE(answer_of<rs::PairDevice>(pair)->result);
    ASSERT_TRUE(next_pairing_event<ipc::PairingEvent::Passkey>(agent)) << "no passkey prompt";
}

class PairingReplug : public ::testing::TestWithParam<PairingReplugCase> {};

TEST_P(PairingReplug, ThePairingFailsAtOnceAndTheReceiverIsUsableAgain) {
    const PairingReplugCase& c = GetParam();
    testing::TempDir scratch("quilmet-e2e-pairing-replug");
    const auto marker = scratch.path() / "pressed";
    auto options = agent_options("pairing_replug_devices.toml");
    options.config_toml = config_text(fmt::format("[devices.\"{}\".bindings]\nBack = {{ RunShellCommand = \"touch '{}'\" }}\n",
                                                  kMouseKey, marker.string()));
    testing::AgentProcess agent(options);
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto receiver = node_id(agent, "receiver", "c548");

    if (c.unplug_at_passkey) {
        ASSERT_NO_FATAL_FAILURE(offer_new_mouse(agent, receiver));
        ASSERT_NO_FATAL_FAILURE(pair_up_to_the_passkey(agent));
    } else {
        ASSERT_NO_FATAL_FAILURE(start_pairing(agent));
        ASSERT_TRUE(next_pairing_event<ipc::PairingEvent::Started>(agent));
        // Discovery is open on the receiver (0xC0 := 1E 01).
        ASSERT_TRUE(wait_request(agent, receiver, "ff 80 c0 1e 01"));
    }
    ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("unplug {}", receiver)));
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("plug {}", receiver)));

    auto failed = next_pairing_event<ipc::PairingEvent::PairingFailed>(agent, 5s);
    ASSERT_TRUE(failed) << "the pairing goes on after its receiver left";
    const auto& failure = std::get<ipc::PairingEvent::PairingFailed>(failed->value).failure;
    EXPECT_EQ(failure.kind, ipc::PairingFailure::Kind::Hid);
    EXPECT_EQ(failure.message, "receiver channel closed");

    // The receiver's devices are back in reach.
    EXPECT_TRUE(reads_dpi(agent, kBoltMouse, 20s)) << "the mouse does not answer read_dpi";
    EXPECT_TRUE(press_until_ran(agent, receiver, 1, marker)) << "the bound control does not run its action";

    // And a new pairing completes.
    if (!c.unplug_at_passkey) {
        ASSERT_NO_FATAL_FAILURE(offer_new_mouse(agent, receiver));
    }
    ASSERT_NO_FATAL_FAILURE(pair_up_to_the_passkey(agent));
    ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("passkey {} 123456", receiver)));
    auto paired = next_pairing_event<ipc::PairingEvent::Paired>(agent);
    ASSERT_TRUE(paired) << "the new pairing did not complete";
    EXPECT_EQ(std::get<ipc::PairingEvent::Paired>(paired->value).slot, 3);
    expect_clean_exit(agent);
}

// The passkey typed and the receiver unplugged at once: the receiver pairs the mouse and says so
// just before it leaves. Whatever the session reports must agree with what the receiver holds
// once it is back, every time.
TEST(PairingUnpluggedAsThePasskeyIsTyped, TheOutcomeAgreesWithTheReceiverAfterThePlugBack) {
    constexpr int kTries = 8;
    constexpr std::uint8_t kNewSlot = 3;
    testing::AgentProcess agent(agent_options("pairing_replug_devices.toml"));
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto receiver = node_id(agent, "receiver", "c548");
    ASSERT_NO_FATAL_FAILURE(offer_new_mouse(agent, receiver));
    const auto listed = [&](const ipc::AgentResponse& r) { return lists_slot(r, kNewSlot); };

    int disagreed = 0;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        SCOPED_TRACE(fmt::format("try {} of {}", attempt, kTries));
        ASSERT_NO_FATAL_FAILURE(pair_up_to_the_passkey(agent));
        ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("passkey {} 123456", receiver)));
        ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("unplug {}", receiver)));
        std::this_thread::sleep_for(1s);
        ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("plug {}", receiver)));

        auto end = next_pairing_event<ipc::PairingEvent::Paired, ipc::PairingEvent::PairingFailed>(agent);
        ASSERT_TRUE(end) << "the pairing did not end";
        const auto* paired = std::get_if<ipc::PairingEvent::Paired>(&end->value);
        std::string outcome = paired != nullptr ? fmt::format("Paired({})", paired->slot) : "PairingFailed";
        if (const auto* failed = std::get_if<ipc::PairingEvent::PairingFailed>(&end->value)) {
            outcome += fmt::format("({})", failed->failure.message);
        }

        // The receiver is back once its mouse answers; its new slot shows in the inventory.
        ASSERT_TRUE(reads_dpi(agent, kBoltMouse, 20s)) << "the receiver's mouse does not answer after the plug-back";
        auto inventory = agent.call_until(rq::Inventory{}, listed, 10s);
        const bool holds_it = inventory && listed(*inventory);
        const bool agrees = holds_it == (paired != nullptr && paired->slot == kNewSlot);
        EXPECT_TRUE(agrees) << outcome << ", while the receiver " << (holds_it ? "holds" : "does not hold") << " slot "
                            << int(kNewSlot);
        if (!agrees) ++disagreed;

        if (holds_it) {  // ready for the next try
            auto unpaired = agent.call(rq::UnpairDevice{core::hid::DeviceRoute::Bolt{kBoltUid, kNewSlot}});
            ASSERT_NE(answer_of<rs::UnpairDevice>(unpaired), nullptr);
            ASSERT_TRUE(answer_of<rs::UnpairDevice>(unpaired)->result) << "the new slot was not unpaired";
            auto gone = agent.call_until(rq::Inventory{}, [&](const ipc::AgentResponse& r) { return !listed(r); });
            ASSERT_TRUE(gone && !listed(*gone));
        }
    }
    EXPECT_EQ(disagreed, 0) << disagreed << " of " << kTries << " outcomes disagreed with the receiver";
    expect_clean_exit(agent);
}

INSTANTIATE_TEST_SUITE_P(Journey, PairingReplug,
                         ::testing::Values(PairingReplugCase{"UnpluggedAtThePasskey", true},
                                           PairingReplugCase{"UnpluggedInDiscovery", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quilmet::e2e
