// The ring haptic task and the feature cache it keeps, against a simulated HapticFeedback device
// on the manual clock.

#include "quilmet/agent/ring_haptics.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "quilmet/agent/server.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/platform/sim/hidpp/device_model.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::agent::server {
namespace {

namespace sim = platform::sim::hidpp;
using core::CoreError;
using core::hid::DeviceRoute;
using namespace std::chrono_literals;

// The tests play haptic cues through a real HID++ channel to a simulated device and judge the
// result by the requests that the device recorded. A cue finds the feature's index in the cache or
// asks the root feature for it, and then calls function 4 to play; the firmware check reads the
// state with function 1 and writes it with function 2. Replies arrive on a reader thread in real
// time, so the tests poll for them, while timeouts, cooldowns and delayed replies follow the
// manual clock. Some tests call the play or the check directly, others run the whole task and hand
// it cues over its channel.
const DeviceRoute kDevice = DeviceRoute::Direct{0x046D, 0xB034};
constexpr std::uint16_t kHaptic = sim::feature::kHapticFeedback;

sim::DeviceSpec haptic_device() {
    sim::DeviceSpec d;
    d.features.push_back({kHaptic, 0, 0});
    return d;
}

class RingHaptics : public ::testing::Test {
  protected:
    RingHaptics() {
        context.device_io = gate.second;
        context.clock = &clock;
    }

    std::shared_ptr<hidpp::HidppChannel> open_channel(std::shared_ptr<sim::SimNode> on) {
        auto opened = hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(std::move(on)),
                                                    nullptr, &clock);
        // A soft check, since an ASSERT can't be used in a function that returns a value. A failed
        // open returns null.
        EXPECT_TRUE(opened);
        return opened ? std::move(opened).value() : nullptr;
    }
    std::shared_ptr<sim::SimNode> make_node(sim::DeviceSpec spec = haptic_device()) {
        // The clock is passed as a shared_ptr without an owner, so the node does not delete the
        // fixture's member.
        return std::make_shared<sim::SimNode>(
            std::move(spec), std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
    }
    // A direct device served by the inventory for kDevice.
    void attach(sim::DeviceSpec spec = haptic_device()) {
        // Replaces the node and channel of an earlier call, so a loop can attach a fresh device
        // for each case. The cache is left alone; an old entry can't match, because the channel is
        // a different object.
        node = make_node(std::move(spec));
        channel = open_channel(node);
        context.inventory_channels->upsert_channel_routes("node", {kDevice}, channel);
    }
    sim::DeviceModel& model() {
        sim::DeviceModel* found = nullptr;
        // Index 0xFF addresses a device that is connected directly and not through a receiver.
        node->with_device(0xFF, [&](sim::DeviceModel& m) { found = &m; });
        return *found;
    }
    sim::HapticState& haptics() { return model().spec().settings.haptics; }
    // The device must have the haptic feature, as the lookup result is dereferenced without a
    // check.
    std::uint8_t haptic_index() { return *model().feature_index(kHaptic); }
    sim::RequestKey haptic_call(std::uint8_t fn) {
        return sim::RequestKey::feature(0xFF, haptic_index(), fn);
    }
    // Requests of function `fn` at `index` (0: the root, whose function 0 looks features up).
    std::vector<sim::Bytes> calls_at(std::uint8_t index, std::uint8_t fn) {
        std::vector<sim::Bytes> out;
        // In a request, byte 2 is the feature index and the upper half of byte 3 the function, so
        // 0x4A would count as function 4. The lower half is the sender's software id and is
        // ignored.
        for (const auto& r : node->requests())
            if (r.bytes.size() > 6 && r.bytes[2] == index && (r.bytes[3] >> 4) == fn) out.push_back(r.bytes);
        return out;
    }
    std::size_t calls(std::uint8_t fn) { return calls_at(haptic_index(), fn).size(); }
    std::size_t lookups() { return calls_at(0, 0).size(); }
    // With the default of 0 the fault stays until it is cleared; any other number is how many
    // plays fail.
    void fail_plays(unsigned times = 0) {
        model().spec().settings.faults.push_back({kHaptic, 4, sim::SettingFault::HardwareError, times});
    }

    // The device answers on its reader thread in real time.
    void drive(const std::function<bool()>& done) {
        // At most 5000 rounds of 2 ms, so a reply that does not come fails the test after about 10
        // s.
        for (int i = 0; i < 5000 && !done(); ++i) {
            io.restart();
            io.run_one_for(2ms);
        }
        ASSERT_TRUE(done());
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        auto done = quilmet::testing::spawn(io, std::move(op));
        drive([&] { return done.ready(); });
        return done.get();
    }
    void run_check() {
        // The fixture is passed as a parameter and not captured. Parameters live in the
        // coroutine's frame, while captures live in the lambda object, which is gone after this
        // statement.
        auto done = quilmet::testing::spawn(io, [](RingHaptics& t) -> asio::awaitable<bool> {
            co_await check_firmware_haptics(t.context, kDevice, t.cache);
            co_return true;
        }(*this));
        drive([&] { return done.ready(); });
    }
    // Plays one cue without the task. The receiver is passed along because a play looks there for
    // a newer request.
    bool play(HapticRequestReceiver& rx, std::uint8_t effect = kHoverHapticEffect) {
        return run(play_ring_haptic(context, rx, kDevice, effect, "hover", cache));
    }
    std::size_t failed_cues() { return logs.count("Ravezer Idoz haptic failed", std::string(kServerTarget)); }
    std::size_t cooldowns() {
        return logs.count("ring haptics cooling down after repeated HID++ loss", std::string(kServerTarget));
    }

    // The task on its channel; `send` hands it a cue.
    void start_task() {
        auto [tx, rx] = haptic_request_channel();
        sender = std::move(tx);
        task = quilmet::testing::spawn(
            io,
            [](HapticRequestReceiver rx, std::shared_ptr<PendingHapticCheck> pending,
               agent_core::hardware::HardwareContext ctx, HapticFeatureCache* c) -> asio::awaitable<bool> {
                co_await run_ring_haptic_feedback(std::move(rx), std::move(pending), std::move(ctx), c);
                co_return true;
            }(std::move(rx), pending, context, &cache));
        // Lets the task reach its wait, so the cues that follow find it idle.
        quilmet::testing::settle(io);
    }
    void send(std::uint8_t effect = kHoverHapticEffect) {
        send_haptic_request(sender, {kDevice, effect, "hover"});
    }

    quilmet::testing::ManualClock clock;
    quilmet::testing::LogCapture logs{"debug"};
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate =
        runtime::make_device_io_gate();
    agent_core::hardware::HardwareContext context;
    HapticFeatureCache cache;
    std::shared_ptr<sim::SimNode> node;
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::shared_ptr<PendingHapticCheck> pending = std::make_shared<PendingHapticCheck>();
    HapticRequestSender sender;
    quilmet::testing::Spawned<bool> task;
    // Declared last and so destroyed first: handlers still queued in it are dropped while the
    // context and cache they refer to exist.
    asio::io_context io;
};

TEST_F(RingHaptics, RequestsDuringAPlayCollapseIntoOneMorePlayOfTheLastAndTheTaskEndsWithItsSenders) {
    attach();
    start_task();
    EXPECT_EQ(calls(4), 0u);  // the initial value wakes nobody
    // Holds back the reply to the first play, so that the cues sent meanwhile find the task busy.
    node->add_fault({.key = haptic_call(4), .times = 1, .delay = 1s});
    send(4);
    drive([&] { return calls(4) == 1; });
    // The channel keeps the latest cue: 1 and 2 are overwritten, and 7 is what the task finds
    // after the first play.
    for (std::uint8_t effect : {1, 2, 7}) send(effect);
    clock.advance(1s);
    // Advancing the clock makes the held reply due; this call hands it to the channel.
    node->deliver_due();
    drive([&] { return haptics().played.size() == 2; });
    quilmet::testing::settle(io);
    EXPECT_EQ(haptics().played, (sim::Bytes{4, 7}));
    EXPECT_EQ(calls(4), 2u);

    send(1);
    sender.reset();  // the unseen cue is still played
    drive([&] { return task.ready(); });
    EXPECT_EQ(haptics().played, (sim::Bytes{4, 7, 1}));
}

TEST_F(RingHaptics, ThreeFailedCuesStartACooldownThatTimeOrAFirmwareCheckEnds) {
    attach();
    start_task();
    // Takes the number of cooldowns logged so far. A cue that fails on all its attempts logs one
    // failure, so three failed entries mean three cues, and the cooldown is logged after the third
    // and not before.
    auto fail_three = [&](std::size_t cooled) {
        fail_plays();
        for (std::size_t n = 1; n <= 3; ++n) {
            EXPECT_EQ(cooldowns(), cooled);
            const auto before = failed_cues();
            send();
            drive([&] { return failed_cues() == before + 1; });
        }
        drive([&] { return cooldowns() == cooled + 1; });
        const auto logged = logs.find("ring haptics cooling down after repeated HID++ loss");
        EXPECT_EQ(*logged.back().field("interaction"), "hover");
        // The device works again from here, so a missing play afterwards is due to the cooldown.
        model().spec().settings.faults.clear();
    };
    fail_three(0);
    // One entry for the cue, written after its third and last attempt.
    EXPECT_EQ(logs.find("Ravezer Idoz haptic failed").back().field("attempt")->c_str(), std::string("3"));

    const auto plays = calls(4);
    send();
    quilmet::testing::settle(io);
    EXPECT_EQ(calls(4), plays);  // dropped without a message
    // By 4 s the cooldown has run out, and the next cue is played.
    clock.advance(4s);
    send();
    drive([&] { return haptics().played.size() == 1; });

    // It takes three more failures to start the second cooldown, so the count did not carry over
    // from the first.
    fail_three(1);
    // The clock does not move here: the check alone ends the cooldown, and the cue sent after it
    // is played.
    request_firmware_haptic_check(*pending, sender, kDevice);
    send();
    drive([&] { return haptics().played.size() == 2; });
    EXPECT_EQ(calls(1), 1u);  // the check read the state once and found haptics on
}

TEST_F(RingHaptics, TheFirmwareCheckSwitchesHapticsOnOnlyWhenTheyAreOff) {
    struct Case {
        std::uint8_t enabled, level;
        std::optional<sim::Bytes> written;  // the parameters of function 2
    };
    // The enabled byte alone decides whether to write. The level is kept when it is set, so 60 is
    // written back as 0x3C; a level of 0 would leave haptics on but silent, so 0x19, which is 25,
    // is written.
    const std::vector<Case> cases = {
        {1, 60, std::nullopt},
        {1, 0, std::nullopt},
        {0, 0, sim::Bytes{0x01, 0x19, 0x00}},
        {0, 60, sim::Bytes{0x01, 0x3C, 0x00}},
    };
    for (const auto& c : cases) {
        logs.clear();
        attach();
        haptics().enabled = c.enabled;
        haptics().level = c.level;
        run_check();
        const auto writes = calls_at(haptic_index(), 2);
        const std::string label = fmt::format("enabled {} level {}", c.enabled, c.level);
        if (!c.written) {
            EXPECT_TRUE(writes.empty()) << label;
            // When there is nothing to change, the check also logs nothing under the server's
            // target.
            for (const auto& r : logs.records())
                EXPECT_NE(r.target, kServerTarget) << label << ": " << r.message;
        } else {
            ASSERT_EQ(writes.size(), 1u) << label;
            // The parameters start at byte 4, after the report id, device index, feature index and
            // function byte.
            EXPECT_EQ(sim::Bytes(writes[0].begin() + 4, writes[0].begin() + 7), *c.written) << label;
            EXPECT_EQ(haptics().enabled, 1) << label;
            EXPECT_EQ(logs.count("firmware haptics were disarmed — re-enabled", std::string(kServerTarget)),
                      1u)
                << label;
        }
        // Stored right after the lookup, before the state is read.
        EXPECT_EQ(cached_haptic_feature(cache, channel, 0xFF), haptic_index()) << label;
    }
}

TEST_F(RingHaptics, AnInvalidStateReplyTwiceIsReportedAndEmptiesTheCache) {
    // The two pairs break one value each: 2 is neither off nor on, and 101 is just above the
    // highest level, while the other value is valid.
    for (auto [enabled, level] : {std::pair<std::uint8_t, std::uint8_t>{2, 50}, {1, 101}}) {
        logs.clear();
        attach();
        haptics().enabled = enabled;
        haptics().level = level;
        run_check();
        // An invalid state is read a second time before the check gives up, and nothing is written
        // on the strength of it.
        EXPECT_EQ(calls(1), 2u);
        EXPECT_EQ(calls(2), 0u);
        const auto warned = logs.find("could not verify firmware haptic state", std::string(kServerTarget));
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(*warned[0].field("error"),
                  fmt::format("{}", CoreError(CoreError::UnsupportedResponse{core::HidppOperation::PlayHaptic,
                                                                             kHaptic})));
        // The lookup had succeeded and stored the index, so an empty cache shows that the failed
        // check removed it.
        EXPECT_EQ(cached_haptic_feature(cache, channel, 0xFF), std::nullopt);
    }
}

TEST_F(RingHaptics, ACachedIndexSkipsTheLookupAndAFailedCachedPlayIsLookedUpAgainInTheSameAttempt) {
    attach();
    auto [tx, rx] = haptic_request_channel();
    EXPECT_TRUE(play(rx));
    EXPECT_EQ(lookups(), 1u);
    EXPECT_TRUE(play(rx));
    EXPECT_EQ(lookups(), 1u);  // served by the cache

    // The fault hits the cached play. The same attempt then looks the index up again and plays,
    // which makes four plays requested and three performed.
    fail_plays(1);
    EXPECT_TRUE(play(rx));
    EXPECT_EQ(lookups(), 2u);
    EXPECT_EQ(calls(4), 4u);
    EXPECT_EQ(haptics().played, (sim::Bytes{4, 4, 4}));
    // A recovery within the attempt is not a failure and is not logged as one.
    EXPECT_EQ(failed_cues(), 0u);
    EXPECT_EQ(cached_haptic_feature(cache, channel, 0xFF), haptic_index());

    // A failed fresh play leaves the cache as it was (empty after the cached play failed).
    fail_plays(2);
    // The two faults use up the cached play and the fresh play of the first attempt. The second
    // attempt finds the cache empty, looks the index up and stores it again.
    EXPECT_TRUE(play(rx));  // the second attempt plays
    EXPECT_EQ(cached_haptic_feature(cache, channel, 0xFF), haptic_index());
}

TEST_F(RingHaptics, ASilentDeviceUsesUpTheBudgetAsOneFailedCue) {
    attach();
    start_task();
    // The device receives the request but its reply is lost, so the play can end only through a
    // timeout.
    node->add_fault({.key = haptic_call(4), .drop = true});
    send();
    drive([&] { return calls(4) == 1; });
    // Two seconds is the budget of the whole cue. No second attempt follows, and the cue gets a
    // message of its own in place of the usual failure.
    clock.advance(2s);
    drive([&] { return logs.contains("ring haptic gave up — out of time to be feedback"); });

    EXPECT_EQ(*logs.find("ring haptic gave up — out of time to be feedback")[0].field("interaction"),
              "hover");
    EXPECT_EQ(calls(4), 1u);
    EXPECT_EQ(failed_cues(), 0u);

    // The play's late reply is waited for until its own 5 s have passed.
    node->clear_faults();
    // 2 s and 3 s make up the 5 s of the request that is still open.
    clock.advance(3s);
    fail_plays();
    // Two failed cues are enough for the cooldown here, because the one that ran out of time
    // counted as the first of three.
    for (std::size_t n = 1; n <= 2; ++n) {
        EXPECT_EQ(cooldowns(), 0u);
        send();
        drive([&] { return failed_cues() == n; });
    }
    drive([&] { return cooldowns() == 1; });
}

TEST_F(RingHaptics, AFailureWithANewerRequestWaitingIsSupersededAndTheNewerOneIsPlayed) {
    attach();
    start_task();
    // The device answers with an error after a second, which leaves time to queue a newer cue
    // before the failure is seen.
    node->add_fault({.key = haptic_call(4), .times = 1, .error_code = 0x05, .delay = 1s});
    send(4);
    drive([&] { return calls(4) == 1; });
    send(1);
    clock.advance(1s);
    node->deliver_due();
    drive([&] { return failed_cues() == 1; });
    const auto warned = logs.find("Ravezer Idoz haptic failed")[0];
    // The failure is reported on the first attempt: with a newer cue waiting, the older one is not
    // tried again.
    EXPECT_EQ(*warned.field("attempt"), "1");
    EXPECT_EQ(*warned.field("superseded"), "true");
    EXPECT_EQ(*warned.field("interaction"), "hover");
    drive([&] { return haptics().played.size() == 2; });
    EXPECT_EQ(haptics().played, (sim::Bytes{4, 1}));  // the device played the first, then refused it
}

TEST_F(RingHaptics, SuspendedDeviceIoFailsEveryAttemptAtOnce) {
    attach();
    runtime::set_device_io_suspended(gate.first, true);
    auto [tx, rx] = haptic_request_channel();
    auto done = quilmet::testing::spawn(io, play_ring_haptic(context, rx, kDevice, 4, "activation", cache));
    quilmet::testing::settle(io);
    // Ready without the clock moving, so the three attempts neither waited for a reply nor paused
    // in between.
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    const auto warned = logs.find("Ravezer Idoz haptic failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("attempt"), "3");
    EXPECT_EQ(*warned[0].field("superseded"), "false");
    EXPECT_EQ(*warned[0].field("error"), fmt::format("{}", CoreError(CoreError::DeviceNotFound{})));
    // Not even the feature lookup went out: the suspension is noticed before the channel is used.
    EXPECT_TRUE(node->requests().empty());
}

TEST_F(RingHaptics, TheCacheServesOnlyTheSameChannelObjectAndDeviceIndex) {
    auto a = open_channel(make_node());
    auto b = open_channel(make_node());
    clear_haptic_feature(cache);  // empty: nothing to do
    EXPECT_EQ(cached_haptic_feature(cache, a, 2), std::nullopt);

    store_haptic_feature(cache, a, 2, 9);
    EXPECT_EQ(cached_haptic_feature(cache, a, 2), 9);
    // The feature index belongs to one device index, so another device behind the same channel
    // must miss.
    EXPECT_EQ(cached_haptic_feature(cache, a, 3), std::nullopt);
    EXPECT_EQ(cached_haptic_feature(cache, b, 2), std::nullopt);
    // The cache has a single entry, so storing for the second channel drops the first channel's
    // index.
    store_haptic_feature(cache, b, 2, 4);  // one device at a time
    EXPECT_EQ(cached_haptic_feature(cache, a, 2), std::nullopt);
    EXPECT_EQ(cached_haptic_feature(cache, b, 2), 4);

    std::weak_ptr<hidpp::HidppChannel> gone = b;
    hidpp::close_hidpp_channel(*b);
    b.reset();
    ASSERT_TRUE(gone.expired());  // the entry does not keep it alive
    // The new channel may be placed at the freed one's address. The expired entry must still miss,
    // which comparing bare addresses would not ensure.
    auto c = open_channel(make_node());
    EXPECT_EQ(cached_haptic_feature(cache, c, 2), std::nullopt);
}

TEST_F(RingHaptics, AnExceptionInsideALockedSectionPoisonsTheCacheForGood) {
    auto a = open_channel(make_node());
    store_haptic_feature(cache, a, 0xFF, 9);
    try {
        // The section is destroyed while the exception unwinds, and that poisons the cache as it
        // unlocks.
        auto section = cache.lock();
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(cache.lock().poisoned());
    EXPECT_EQ(cached_haptic_feature(cache, a, 0xFF), std::nullopt);
    // A poisoned cache ignores the store, so a value written halfway can't come back into use.
    store_haptic_feature(cache, a, 0xFF, 5);
    EXPECT_EQ(cached_haptic_feature(cache, a, 0xFF), std::nullopt);

    // A section begun while an exception is already in flight does not poison by itself.
    HapticFeatureCache other;
    // The destructor runs during unwinding, so its section begins and ends with the same exception
    // in flight. Poisoning takes an exception that starts inside the section, so this store leaves
    // the cache usable.
    try {
        struct Unwinder {
            HapticFeatureCache& cache;
            ~Unwinder() { cache.lock().store(nullptr, 1, 1); }
        } unwinder{other};
        throw std::runtime_error("outside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(other.lock().poisoned());

    // The task still plays, looking the feature up every time.
    attach();
    auto [tx, rx] = haptic_request_channel();
    EXPECT_TRUE(play(rx));
    EXPECT_TRUE(play(rx));
    // A working cache would have needed one lookup for the two plays. A poisoned one costs an
    // extra request per cue but loses no cue.
    EXPECT_EQ(lookups(), 2u);
}

}  // namespace
}  // namespace quilmet::agent::server
