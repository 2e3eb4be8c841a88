/*
 * Exercises the hotplug side of HidManager. Creating a manager registers matching and removal
 * callbacks on the korvane queue; they turn nodes coming and going into events that are broadcast
 * to the streams registered at that moment. The manager remembers an id per device when it
 * matches, and a removal reports that stored id. Events arrive on the queue, so the tests drain it
 * before polling a stream. The last tests check the text forms of ids and transport errors.
 */
#include "quilmet/korvane/manager.hpp"

#include "quilmet/korvane/transport_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::korvane {
namespace {

using platform::sim::hid_properties;
using platform::sim::NodeSpec;

class HidManagerTest : public ::testing::Test {
protected:
    // With the default 0 the node's id is the returned one; other values are used as given, so
    // events can be compared with fixed numbers.
    std::uint64_t attach(std::uint64_t id = 0) {
        return env.hid->attach(NodeSpec{id, hid_properties(0x046d, 0xc52b, 0xff00, 0x0002)});
    }
    // Stops at the first empty try_next(), which does not wait, so call env.drain() first or late
    // events are missed.
    std::vector<HotplugEvent> drain_stream(HotplugStream& s) {
        std::vector<HotplugEvent> out;
        while (auto e = s.try_next()) out.push_back(*e);
        return out;
    }

    platform::sim::SimHidEnvironment env;
    // Created with the fixture, so the calls of its creation are already in the log when a test
    // body starts.
    std::shared_ptr<HidManager> manager = HidManager::create(env.hid, env.queue);
};

HotplugEvent connected(std::uint64_t id) { return {HotplugKind::Connected, RegistryEntryId{id}}; }
HotplugEvent disconnected(std::uint64_t id) { return {HotplugKind::Disconnected, RegistryEntryId{id}}; }

TEST_F(HidManagerTest, CreationRunsTheManagerSequenceOnTheKorvaneQueue) {
    std::vector<std::string> names;
    for (const auto& c : env.hid->calls().calls()) names.push_back(c.name);
    // The match rule, the queue and both callbacks are in place before activation. ElementsAre
    // also rejects extra calls.
    EXPECT_THAT(names, ::testing::ElementsAre("create_manager", "set_manager_dispatch_queue", "set_device_matching_all",
                                              "register_device_matching_callback",
                                              "register_device_removal_callback", "activate_manager"));
    EXPECT_EQ(env.hid->calls().calls("set_manager_dispatch_queue").at(0).args, "korvane");
    attach();
    env.drain();
    // The matching callback looks up the service, so the thread of that call shows where callbacks
    // run.
    auto services = env.hid->calls().calls("get_service");
    ASSERT_EQ(services.size(), 1U);
    EXPECT_EQ(services[0].thread, "korvane");
}

TEST_F(HidManagerTest, DeviceMatchedBeforeAWatcherRegisteredGivesItNoEvent) {
    attach(10);
    // Without this drain the event for 10 could still be on its way when the watcher registers.
    env.drain();
    auto stream = manager->watch_hid_devices();
    attach(11);
    env.drain();
    EXPECT_EQ(drain_stream(stream), std::vector<HotplugEvent>{connected(11)});
}

TEST_F(HidManagerTest, WatchersSeeTheSameEventsInTheSameOrder) {
    auto a = manager->watch_hid_devices();
    auto b = manager->watch_hid_devices();
    attach(1);
    attach(2);
    env.hid->detach(1);
    env.drain();
    // Each stream has its own buffer: draining a takes nothing from b.
    std::vector<HotplugEvent> expected{connected(1), connected(2), disconnected(1)};
    EXPECT_EQ(drain_stream(a), expected);
    EXPECT_EQ(drain_stream(b), expected);
}

TEST_F(HidManagerTest, AWatcherThatFallsBehindLosesItsOldestEvents) {
    auto stream = manager->watch_hid_devices();
    // A stream holds 64 events. The 65th pushes out the first, which leaves 2 to 65.
    for (std::uint64_t i = 1; i <= 65; ++i) attach(i);
    env.drain();
    auto events = drain_stream(stream);
    ASSERT_EQ(events.size(), 64U);
    EXPECT_EQ(events.front(), connected(2));
    EXPECT_EQ(events.back(), connected(65));
}

TEST_F(HidManagerTest, ReMatchWarnsAndSendsASecondConnectedWithTheNewId) {
    testing::LogCapture logs;
    auto stream = manager->watch_hid_devices();
    attach(7);
    env.drain();
    // The same device matches again under id 8 without a removal in between.
    env.hid->rematch(7, 8);
    env.drain();
    EXPECT_EQ(drain_stream(stream), (std::vector<HotplugEvent>{connected(7), connected(8)}));
    auto warnings = logs.records();
    auto it = std::find_if(warnings.begin(), warnings.end(), [](const log::Record& r) { return r.level == log::Level::Warn; });
    // Must stop the test on failure, since the iterator is dereferenced next.
    ASSERT_NE(it, warnings.end());
    // The device's address differs from run to run, hence a pattern; the parentheses are escaped
    // to match literally.
    EXPECT_THAT(it->message, ::testing::MatchesRegex("Device 0x[0-9a-f]+ connected with RegistryEntryId\\(8\\) "
                                                     "already has a stored device id RegistryEntryId\\(7\\)"));
    EXPECT_EQ(it->target, kManagerTarget);
    // The removal reports the id stored last.
    env.hid->detach(7);
    env.drain();
    EXPECT_EQ(drain_stream(stream), std::vector<HotplugEvent>{disconnected(8)});
}

TEST_F(HidManagerTest, AnUnreadableIdGivesNoEntryAndNoEventEitherWay) {
    struct Case {
        platform::sim::NodeFaults faults;
        // The text of the transport error follows the manager's own prefix.
        const char* text;
    };
    for (const auto& c : {Case{{.no_service = true}, "Failed to get device id: Failed to get mach port"},
                          Case{{.entry_id_unreadable = true}, "Failed to get device id: Failed to retrieve entry id"}}) {
        // A new capture per case, so the second one cannot pass on lines logged by the first.
        testing::LogCapture logs;
        // Registered before the attach, so an empty stream means that no event was sent, not that
        // it was missed.
        auto stream = manager->watch_hid_devices();
        auto id = env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xc52b, 0xff00, 2), c.faults});
        env.drain();
        EXPECT_TRUE(logs.contains(c.text, kManagerTarget)) << c.text;
        // No id was stored at the match, so the removal has nothing to report: it logs and sends
        // no event.
        env.hid->detach(id);
        env.drain();
        EXPECT_TRUE(logs.contains("Device disconnected but ID not found", kManagerTarget)) << c.text;
        EXPECT_EQ(drain_stream(stream), std::vector<HotplugEvent>{}) << c.text;
    }
}

TEST_F(HidManagerTest, WatcherIdsCountUpAndTheTraceShowsTheCounts) {
    testing::LogCapture logs;
    auto a = manager->watch_hid_devices();
    auto b = manager->watch_hid_devices();
    EXPECT_EQ(a.watcher_id(), 0U);
    EXPECT_EQ(b.watcher_id(), 1U);
    {
        // Destroying this stream at the end of the block lowers the count to 2 but does not free
        // its id: the next watcher gets 3, not 2, while the total returns to 3.
        auto c = manager->watch_hid_devices();
        EXPECT_EQ(c.watcher_id(), 2U);
    }
    auto d = manager->watch_hid_devices();
    EXPECT_EQ(d.watcher_id(), 3U);
    EXPECT_TRUE(logs.contains("Registered watcher with id 0 (total: 1)", kManagerTarget));
    EXPECT_TRUE(logs.contains("Registered watcher with id 2 (total: 3)", kManagerTarget));
    EXPECT_TRUE(logs.contains("Unregistered watcher with id 2 (remaining: 2)", kManagerTarget));
    EXPECT_TRUE(logs.contains("Registered watcher with id 3 (total: 3)", kManagerTarget));
    EXPECT_EQ(manager->watcher_count(), 3U);
}

TEST_F(HidManagerTest, NextWaitsForTheNextEvent) {
    auto stream = manager->watch_hid_devices();
    asio::io_context io;
    auto next = testing::spawn(io, stream.next());
    // Waits in the stream without consuming anything until the queue delivers an event.
    io.poll();
    EXPECT_FALSE(next.ready());
    attach(5);
    io.run();
    EXPECT_EQ(next.get(), connected(5));
}

// Takes the stream by value, so its registration lasts exactly as long as the coroutine frame.
asio::awaitable<std::optional<HotplugEvent>> next_owning(HotplugStream stream) {
    auto event = co_await stream.next();
    co_return event;
}

// A pending next() whose io_context is destroyed is dropped at its wait: a stream its coroutine
// owned unregisters, and the next broadcast wakes nothing of the dead context.
TEST_F(HidManagerTest, ADestroyedContextDropsPendingWaitsForEvents) {
    // Outlives the context below; only its pending next() is dropped, not its registration.
    auto kept = manager->watch_hid_devices();
    {
        asio::io_context io;
        auto owned = testing::spawn(io, next_owning(manager->watch_hid_devices()));
        auto on_kept = testing::spawn(io, kept.next());
        io.poll();
        EXPECT_FALSE(owned.ready());
        EXPECT_FALSE(on_kept.ready());
        // The two are kept and the stream inside the owning coroutine; on_kept adds no watcher of
        // its own.
        EXPECT_EQ(manager->watcher_count(), 2U);
    }
    EXPECT_EQ(manager->watcher_count(), 1U);
    auto id = attach();
    env.drain();
    // The event is still there for kept, so the abandoned wait did not swallow it.
    EXPECT_EQ(drain_stream(kept), std::vector<HotplugEvent>{connected(id)});
}

TEST_F(HidManagerTest, ReleasingAManagerWaitsForItsCancelHandler) {
    // Drops the fixture's reference, the only one here. The destructor waits for the cancel
    // handler, so the checks can follow without a drain.
    manager.reset();
    EXPECT_EQ(env.hid->live_manager_count(), 0U);
    auto calls = env.hid->calls().calls();
    std::vector<std::string> tail;
    // Only the last three calls belong to the release; the earlier ones come from creation.
    for (auto it = calls.end() - 3; it != calls.end(); ++it) tail.push_back(it->name);
    EXPECT_THAT(tail, ::testing::ElementsAre("set_manager_cancel_handler", "cancel_manager", "release_manager"));
}

TEST(RegistryEntryIdText, DebugTextIsTheNameAndDecimalDigits) {
    // Larger than 32 bits can hold: cut to 32 bits the text would show 2827.
    EXPECT_EQ(debug_text(RegistryEntryId{4294970123ULL}), "RegistryEntryId(4294970123)");
    EXPECT_EQ(debug_text(RegistryEntryId{0}), "RegistryEntryId(0)");
    // The alternate form puts the number on a line of its own, indented by four spaces and
    // followed by a comma.
    EXPECT_EQ(fmt::format("{:#?}", RegistryEntryId{12}), "RegistryEntryId(\n    12,\n)");
}

TEST(TransportErrorText, DisplayAndDebugForms) {
    EXPECT_EQ(fmt::format("{}", TransportError{TransportError::Disconnected{}}), "The device was disconnected");
    EXPECT_EQ(fmt::format("{}", TransportError{TransportError::NotConnected{}}), "The device is not connected");
    EXPECT_EQ(fmt::format("{}", TransportError::message("Failed to open device")), "Failed to open device");
    // Other carries two texts, and the display form shows the first of them.
    EXPECT_EQ(fmt::format("{}", TransportError{TransportError::Other{"inner", "Inner"}}), "inner");
    EXPECT_EQ(fmt::format("{:?}", TransportError::message("x")), "Message(\"x\")");
    EXPECT_EQ(fmt::format("{:?}", TransportError{TransportError::NotConnected{}}), "NotConnected");
}

}  // namespace
}  // namespace quilmet::korvane
