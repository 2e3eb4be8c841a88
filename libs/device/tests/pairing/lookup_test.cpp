// Receiver lookup, unpair and the session's own lookup over the HID backend and simulated
// receivers, with lock files in a private folder and the lock waits on a manual clock.

#include <gtest/gtest.h>

#include "quilmet/device/pairing/session.hpp"
#include "quilmet/device/pairing/unpair.hpp"
#include "quilmet/hid/lock_file.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/temp_dir.hpp"
#include "sim_receiver.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using core::hid::DeviceRoute;
using Strings = std::vector<std::string>;
namespace sim = test::sim;

// Simulated receivers are attached to an in-memory HID system, and a lookup, an unpair or a
// pairing session runs over the backend that sees them. The lookup goes through the receivers in
// enumeration order, takes a node's host lock, reads its uid and goes on to the next when the uid
// differs. The tests judge it by the bytes written to each receiver, by the returned error and by
// whether the lock files are free afterwards. Locks are keyed by registry id, so the helpers must
// build the same key as the code under test. When a lock is held elsewhere, the manual clock has
// to be moved for the lookup to finish.
sim::ReceiverSpec bolt(std::string_view uid) {
    sim::ReceiverSpec r;
    r.uid.assign(uid.begin(), uid.end());
    r.uid.resize(16, 0);
    return r;
}

// The uid is given as raw bytes, whereas routes name it in hex text: {0x12, 0x34, 0xAB, 0xCD} is
// matched by "1234abcd".
sim::ReceiverSpec unifying(sim::Bytes uid) {
    sim::ReceiverSpec r;
    r.family = sim::ReceiverFamily::Unifying;
    r.uid = std::move(uid);
    return r;
}

// Pads with NUL to 16 characters, as bolt() does with the receiver's bytes. The padding counts in
// a std::string comparison, so a bare "BOLT" is a different value.
std::string bolt_uid(std::string_view uid) {
    std::string s(uid);
    s.resize(16, '\0');
    return s;
}

class ReceiverLookup : public ::testing::Test {
protected:
    // Attached in the order given, which is the enumeration order.
    std::shared_ptr<sim::SimNode> attach(const sim::ReceiverSpec& spec) {
        auto node = std::make_shared<sim::SimNode>(spec, clock);
        // The product id has to fit the simulated family, because a route of one family does not
        // open a receiver of the other.
        const std::uint16_t pid = spec.family == sim::ReceiverFamily::Bolt ? 0xC548 : 0xC52B;
        ids.push_back(hw.attach(node, platform::sim::NodeSpec{0, platform::sim::hid_properties(0x046D, pid, 0xFF00, 0x0002, "USB Receiver", 20), {}}));
        return node;
    }
    // Gives the same "RegistryEntryId(n)" text that serves as node id elsewhere. A different text
    // would lead to another lock file, and hold_lock would block nothing.
    std::string node_id(std::size_t i) const { return korvane::debug_text(korvane::RegistryEntryId{ids[i]}); }
    // Another holder of node i's host lock.
    hid::LockFile hold_lock(std::size_t i) {
        // Ends in an exception if the lock is already taken, since the variant then holds no
        // LockFile. The lock lasts as long as the returned object.
        auto held = hid::lock_node_file(lock_dir, hid::hid_node_lock_key(node_id(i)));
        return std::get<hid::LockFile>(std::move(held).value());
    }
    // The trial lock is released on return, so this can be called between operations.
    bool lock_free(std::size_t i) {
        auto attempt = hid::lock_node_file(lock_dir, hid::hid_node_lock_key(node_id(i)));
        return attempt && std::holds_alternative<hid::LockFile>(*attempt);
    }
    HostLockPlace place() { return HostLockPlace{clock.get(), lock_dir}; }
    // Runs `op`; with `wait`, lets 8 s pass on the lock's clock each time every other wait is idle.
    template <class T>
    T run(asio::awaitable<T> op, bool wait = false) {
        auto done = quilmet::testing::spawn(ctx, std::move(op));
        while (!done.ready()) {
            // With `wait`, control also comes back once something sleeps on the manual clock.
            // Without it the clock is not moved here, so callers pass true when a lock is busy.
            test::run_until(ctx, [&] { return done.ready() || (wait && clock->sleeper_count() >= 1); });
            if (!done.ready() && wait) clock->advance(8s);
        }
        return done.get();
    }
    Result<void, PairingSessionError> unpair(DeviceRoute route, bool wait = false) {
        return run(unpair_receiver_device(backend, route, place()), wait);
    }

    // Members are built from top to bottom, and the order counts: lock_dir needs tmp, hw needs env
    // and clock, and the backend needs env, gate and lock_dir.
    quilmet::testing::TempDir tmp{"pairing-lookup"};
    std::filesystem::path lock_dir = tmp.path() / "quilmet-locks";
    platform::sim::SimHidEnvironment env;
    std::shared_ptr<quilmet::testing::ManualClock> clock = std::make_shared<quilmet::testing::ManualClock>();
    sim::SimHardware hw{env.hid, clock};
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::shared_ptr<hid::HidBackend> backend = std::make_shared<hid::HidBackend>(
        korvane::HidManager::create(env.hid, env.queue), gate.second, nullptr,
        hid::SoftwareIdLeaseTable::over_directory(lock_dir));
    std::vector<std::uint64_t> ids;
    // Declared last and so destroyed first, which drops coroutines still pending while the backend
    // and the clock exist.
    asio::io_context ctx;
};

// A long report: 0x82 writes long register 0xC1, whose value starts with 03 for unpair and then
// the slot. Zeros fill it to 20 bytes.
const std::string kBoltUnpairSlot1 = "11 FF 82 C1 03 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// A short report of 7 bytes: 0x80 writes register 0xB2 with 03 and the slot.
const std::string kUnifyingUnpairSlot2 = "10 FF 80 B2 03 02 00";

TEST_F(ReceiverLookup, TheReceiverWhoseUidMatchesIsUnpairedWhereverItIsListed) {
    auto first = attach(bolt("FIRST"));
    auto second = attach(bolt("SECOND"));
    // The lower-case uid still finds "SECOND", so Bolt uids match in either case too.
    ASSERT_TRUE(unpair(DeviceRoute::Bolt{bolt_uid("second"), 1}));
    // The receiver that does not match sees one uid read and no write.
    EXPECT_EQ(test::written(*first), Strings{"10 FF 83 FB 00 00 00"});
    EXPECT_EQ(test::written(*second), (Strings{"10 FF 83 FB 00 00 00", kBoltUnpairSlot1}));
    EXPECT_TRUE(lock_free(1));
}

TEST_F(ReceiverLookup, AUnifyingUidMatchesInEitherCaseButNotOneDigitShorter) {
    auto receiver = attach(unifying({0x12, 0x34, 0xAB, 0xCD}));
    ASSERT_TRUE(unpair(DeviceRoute::Unifying{"1234abcd", 2}));
    EXPECT_EQ(test::written(*receiver).back(), kUnifyingUnpairSlot2);
    // Cleared so that the count below covers the second attempt alone.
    receiver->clear_requests();
    auto shorter = unpair(DeviceRoute::Unifying{"1234ABC", 2});
    EXPECT_EQ(shorter.error(), PairingSessionError(PairingSessionError::ReceiverNotFound{}));
    EXPECT_EQ(test::written(*receiver).size(), 1u);  // the uid read only
}

TEST_F(ReceiverLookup, RoutesThatNameNoReceiverOfTheirFamilyFindNone) {
    auto receiver = attach(bolt("BOLT"));
    struct Case {
        std::string_view name;
        DeviceRoute route;
    };
    // The direct route ends before the devices are even listed. The second route lists them, but
    // the only receiver is of the other family.
    const Case cases[] = {
        {"direct", DeviceRoute::Direct{0x046D, 0xB034}},
        {"unifying route, bolt uid", DeviceRoute::Unifying{bolt_uid("BOLT"), 1}},
    };
    for (const auto& c : cases) {
        auto found = unpair(c.route);
        EXPECT_EQ(found.error(), PairingSessionError(PairingSessionError::ReceiverNotFound{})) << c.name;
    }
    EXPECT_TRUE(test::written(*receiver).empty());  // not even the uid was read
    EXPECT_EQ(env.hid->calls().count("copy_devices"), 1u);  // the second route only
}

TEST_F(ReceiverLookup, AnUnpairRefusedByTheReceiverStillReleasesItsLock) {
    auto receiver = attach(unifying({1, 2, 3, 4}));
    // Refuses the unpair write once and leaves the uid read before it alone, so the failure comes
    // after the lock was taken.
    receiver->add_fault({.key = sim::RequestKey::reg(0xFF, 0x80, 0xB2), .times = 1, .error_code = 0x03});
    auto refused = unpair(DeviceRoute::Unifying{"01020304", 2});
    EXPECT_EQ(refused.error(),
              PairingSessionError(PairingSessionError::Register{"a HID++1.0 register access resulted in an error"}));
    // If the error path kept the lock, later attempts on this receiver would find it busy.
    EXPECT_TRUE(lock_free(0));
}

TEST_F(ReceiverLookup, BusyLocksPassTheReceiverOverOrFailTheFinalLock) {
    attach(bolt("BOLT"));
    {
        // Lives until the end of this block, so the lookup after it finds the lock free.
        auto held = hold_lock(0);
        // Reading the uid needs the lock. Once the wait runs out the receiver is passed over,
        // which ends as not found and not as a lock error.
        auto passed_over = unpair(DeviceRoute::Bolt{bolt_uid("BOLT"), 1}, true);
        EXPECT_EQ(passed_over.error(), PairingSessionError(PairingSessionError::ReceiverNotFound{}));

        // Without a uid there is no first lock: the final one stays busy.
        auto located = run(locate_receiver(backend, {ReceiverSelector::PairingTarget{}}, place()), true);
        EXPECT_EQ(located.error(), PairingSessionError(PairingSessionError::Register{
                                       "the receiver's registers are held by another Quilmet process"}));
    }
    auto located = run(locate_receiver(backend, {ReceiverSelector::PairingTarget{}}, place()));
    ASSERT_TRUE(located);
    // The result owns the lock, so the receiver stays reserved for as long as the caller keeps
    // `located`.
    EXPECT_TRUE(located->lock.holds_file());
    EXPECT_EQ(located->family, ReceiverFamily::Bolt);
}

TEST_F(ReceiverLookup, ANodeThatCannotBeOpenedEndsTheLookup) {
    attach(bolt("OTHER"));
    auto wanted = attach(bolt("WANTED"));
    // The faulty node is listed first. Unlike a busy lock, a failed open stops the search, so the
    // wanted receiver behind it is not reached.
    env.hid->set_faults(ids[0], platform::sim::NodeFaults{.open_result = platform::kIOReturnNotPermitted});
    auto failed = unpair(DeviceRoute::Bolt{bolt_uid("WANTED"), 1});
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<PairingSessionError::Hid>());
    // Only the start is compared, because the rest is the text of the open failure.
    EXPECT_TRUE(failed.error().get_if<PairingSessionError::Hid>()->text.starts_with("Failed to open device: "));
    EXPECT_TRUE(test::written(*wanted).empty());
}

TEST_F(ReceiverLookup, ABoltUidThatIsNotUtf8NeverMatches) {
    sim::ReceiverSpec spec = bolt("");
    spec.uid = {'A', 0xFF, 'B'};
    spec.uid.resize(16, 0);
    attach(spec);
    // Byte for byte the receiver's own uid, so the missing match comes from 0xFF not being valid
    // UTF-8.
    std::string uid(spec.uid.begin(), spec.uid.end());
    EXPECT_EQ(unpair(DeviceRoute::Bolt{uid, 1}).error(), PairingSessionError(PairingSessionError::ReceiverNotFound{}));
}

TEST_F(ReceiverLookup, ASessionWithoutAUidTakesTheFirstReceiverAndWithOneOnlyABolt) {
    sim::PairingDevice mouse;
    mouse.product_id = 0x4082;
    auto spec = unifying({0x12, 0x34, 0xAB, 0xCD});
    spec.pairing.devices = {mouse};
    auto first = attach(spec);
    auto later = attach(bolt("BOLT"));
    struct Case {
        std::optional<std::string> uid;
        std::optional<PairingSessionError> error;
    };
    // The uid in the second case belongs to the attached Unifying receiver, and an unpair route
    // would find it. A session with a uid considers Bolt receivers only.
    const Case cases[] = {{std::nullopt, std::nullopt}, {"1234abcd", PairingSessionError::ReceiverNotFound{}}};
    for (const auto& c : cases) {
        // commands_tx stays in scope for the whole round, which keeps the command channel open
        // while the session runs.
        auto [commands_tx, commands] = runtime::unbounded_channel<PairingCommand>();
        auto [events, events_rx] = runtime::unbounded_channel<PairingEvent>();
        auto ended = run(run_pairing_session(c.uid, backend, std::move(commands), std::move(events), place()));
        std::vector<PairingEvent> seen;
        while (auto e = events_rx.try_recv()) seen.push_back(std::move(*e));
        if (!c.error) {
            EXPECT_TRUE(ended);
            EXPECT_EQ(seen.back(), (PairingEvent{PairingEvent::Paired{1}}));
            // The last write sets register 0x00, the HID++ 1.0 notification flags, back to zero.
            EXPECT_EQ(test::written(*first).back(), "10 FF 80 00 00 00 00");
            EXPECT_TRUE(test::written(*later).empty());
        } else {
            EXPECT_EQ(ended.error(), *c.error);
            // The failure is reported twice, as the return value and as the only event.
            EXPECT_EQ(seen, (std::vector<PairingEvent>{{PairingEvent::PairingFailed{*c.error}}}));
        }
    }
    EXPECT_TRUE(lock_free(0));
}

}  // namespace
}  // namespace quilmet::device
