// Space switching: one request at a time on a "quilmet-spaces" worker, its deadlines on a manual
// clock, and the simulated Spaces that answer the gesture.
#include "quilmet/inject/space_switch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "spaces_test_support.hpp"

namespace quilmet::inject {
namespace {

using namespace test;
using namespace std::chrono_literals;
using platform::sim::SimSpaceDisplay;
using platform::sim::SwipeReaction;

// Log targets the tests search under: results, skips and failed preparations arrive under kSpaces,
// while the target choice and a worker that cannot start arrive under kSwitch.
constexpr std::string_view kSpaces = "quilmet_inject::inject::macos::spaces";
constexpr std::string_view kSwitch = "quilmet_inject::inject::space_switch";

// Runs request_space_switch with real worker threads against the simulated Spaces. A worker writes
// its result line as it finishes, so a test calls join_workers() before it reads the result or the
// final state.
class SpaceSwitch : public ::testing::Test, public SpacesFixture {
public:
    // The pending flag is shared by the whole process. If an earlier test left it set, the first
    // request here would be skipped as already pending.
    SpaceSwitch() { SPACE_SWITCH_PENDING.store(false); }
    ~SpaceSwitch() override {
        // A test that failed half-way leaves no worker waiting.
        model().release_gates();
        // This is far beyond the 2 s with which the tests run out a deadline, so a worker asleep
        // on the manual clock wakes up. It has to come before the join, which could otherwise
        // block for good.
        clock.advance(1h);
        // The workers use the clock, the logs and the models of this object, so they must end
        // before the members are destroyed. Destroying a std::thread that is still joinable would
        // also terminate the process.
        join_workers();
        SPACE_SWITCH_PENDING.store(false);
    }

    // Runs on the calling thread and may block there until the worker answers, closes its channel
    // or the manual clock reaches the deadline. Tests that must move the clock during that wait
    // call it from a thread of their own.
    void request(SpaceDirection direction) { request_space_switch(direction, clock, spawner); }
    // Waits until every worker started so far has ended.
    void join_workers() {
        std::vector<std::thread> threads;
        {
            // The lock covers only the swap, so a spawner call on another thread is not held up by
            // the joins. The swap also leaves the list empty, which lets the destructor call this
            // again after a test has already joined.
            std::lock_guard lock(mutex);
            threads.swap(workers);
        }
        for (auto& t : threads) t.join();
    }
    std::uint64_t current() { return model().space_displays().at(0).current; }
    // Finds the first result line, whether success or failure, so a test that makes several
    // requests clears the logs between them. The pointer refers to last_result, because the list
    // searched is local; the next call that finds a line overwrites it.
    const log::Record* result_log() {
        auto all = logs.records();
        for (const auto& r : all) {
            if (r.message == "Space switch result" || r.message == "Space switch unconfirmed — no retry") {
                last_result = r;
                return &last_result;
            }
        }
        return nullptr;
    }
    // The single result line: its outcome (success) or its error.
    std::string result_text() {
        const auto* r = result_log();
        if (r == nullptr) return "none";
        EXPECT_EQ(r->target, kSpaces);
        EXPECT_EQ(*r->field("display_id"), "1");
        // The two messages keep their text in different fields: a confirmed or boundary result in
        // "outcome", an unconfirmed one in "error".
        const auto* value = r->field(r->message == "Space switch result" ? "outcome" : "error");
        return value == nullptr ? "?" : *value;
    }

    testing::ManualClock clock;
    // Guards workers and names, since the spawner runs on whichever thread makes the request.
    std::mutex mutex;
    std::vector<std::thread> workers;
    std::vector<std::string> names;
    log::Record last_result{log::Level::Off, "", "", {}, ""};
    // Stands in for the detached start but keeps the thread so that it can be joined. Returning
    // nullopt reports a successful start; a string would be the reason for a failure. The name is
    // copied into names before it is moved into the thread.
    DetachedSpawner spawner = [this](std::string name, std::function<void()> body) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        names.push_back(name);
        workers.push_back(runtime::spawn_thread(std::move(name), std::move(body)));
        return std::nullopt;
    };
};

// The model starts on Space 101 of 101, 102 and 103, so Next has to end on 102. The rest checks
// that the worker gave everything back: flag, observer, pools and Core Foundation objects.
TEST_F(SpaceSwitch, NextReachesTheNeighbourAndCleansUp) {
    request(SpaceDirection::Next);
    join_workers();
    EXPECT_EQ(result_text(), "Reached(102)");
    EXPECT_EQ(*result_log()->field("direction"), "Next");
    EXPECT_EQ(result_log()->level, log::Level::Debug);
    EXPECT_EQ(current(), 102U);
    EXPECT_EQ(names, std::vector<std::string>{"quilmet-spaces"});
    // One gesture is two events, so a repeated gesture would show up here as four.
    EXPECT_EQ(events().posted().size(), 2U);
    EXPECT_FALSE(SPACE_SWITCH_PENDING.load());
    EXPECT_EQ(workspace().observer_count(platform::NS_WORKSPACE_ACTIVE_SPACE_DID_CHANGE), 0U);
    EXPECT_EQ(workspace().calls().count("removeObserver"), 1U);
    EXPECT_EQ(workspace().open_pools(), 0U);
    EXPECT_TRUE(cf_clean());
}

TEST_F(SpaceSwitch, AtTheEdgeTheOutcomeIsBoundaryAndNothingIsPosted) {
    // 103 is the last Space and 101 the first, so neither direction has a neighbour to go to.
    for (auto [direction, at] : {std::pair{SpaceDirection::Next, 103U}, std::pair{SpaceDirection::Previous, 101U}}) {
        SCOPED_TRACE(fmt::format("{}", direction));
        logs.clear();
        model().set_space_displays({SimSpaceDisplay{1, kUuid, "", {101, 102, 103}, at}});
        // The manual clock never moves: the requester returns because the worker closed the channel.
        request(direction);
        // The request can return before the worker has written its result and cleared the flag, so
        // both are checked only after the join.
        join_workers();
        EXPECT_EQ(result_text(), "Boundary");
        EXPECT_EQ(*result_log()->field("direction"), fmt::format("{}", direction));
        EXPECT_TRUE(events().posted().empty());
        EXPECT_FALSE(SPACE_SWITCH_PENDING.load());
    }
}

// Deferred keeps the model on 102 after the gesture until finish_deferred_swipe() is called. That
// holds the first request in its confirming phase long enough to make a second one.
TEST_F(SpaceSwitch, AConfirmationAfterTheGestureIsWaitedFor) {
    model().set_space_displays({SimSpaceDisplay{1, kUuid, "", {101, 102, 103}, 102}});
    model().set_swipe_reaction(SwipeReaction::Deferred);
    request(SpaceDirection::Previous);  // returns once the gesture is posted
    EXPECT_EQ(events().posted().size(), 2U);
    // A second request while the first is still confirming is skipped.
    request(SpaceDirection::Next);
    auto skipped = logs.find("Space switch already pending — skipped", kSpaces);
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(*skipped[0].field("direction"), "Next");
    // The skipped request never reached the spawner, so the first worker is still the only one.
    EXPECT_EQ(names.size(), 1U);

    ASSERT_TRUE(model().finish_deferred_swipe());
    join_workers();
    EXPECT_EQ(result_text(), "Reached(101)");
    EXPECT_FALSE(SPACE_SWITCH_PENDING.load());
}

// Each row starts on 102 and asks for Previous, so the target is 101. Landing on 103 is neither
// the start nor the target and ends as ContextChanged; staying on 102 ends as TimedOut once the
// clock has moved.
TEST_F(SpaceSwitch, AfterTheGesture) {
    struct Row {
        const char* name;
        SwipeReaction reaction;
        // The Space the model makes current in place of the target.
        std::optional<std::uint64_t> land_on;
        bool advance;  // let the confirmation budget run out
        const char* result;
    } rows[] = {
        {"the system moves to a third Space", SwipeReaction::Immediate, 103, false, "ContextChanged"},
        {"the Space never changes", SwipeReaction::Never, std::nullopt, true, "TimedOut"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        model().set_space_displays({SimSpaceDisplay{1, kUuid, "", {101, 102, 103, 104}, 102}});
        model().set_swipe_reaction(row.reaction, row.land_on);
        request(SpaceDirection::Previous);
        if (row.advance) {
            // The worker must already be asleep on the clock. Advancing earlier could let it take
            // its deadline from the later time and then wait for an advance that never comes.
            clock.wait_for_sleepers(1);
            clock.advance(2s);
        }
        join_workers();
        EXPECT_EQ(result_text(), row.result);
        EXPECT_EQ(result_log()->level, log::Level::Warn);
        EXPECT_EQ(model().swipes().size(), 1U);  // never repeated
        // Swipes and posted events add up in the model, so they are cleared to let the next row
        // count from zero.
        model().set_swipe_reaction(SwipeReaction::Immediate);
        events().clear_posted();
        model().clear_swipes();
    }
}

TEST_F(SpaceSwitch, TheLayoutChangingAfterTheGestureIsAContextChange) {
    // The number is how many readings pass before one is held. Two go through ahead of the
    // gesture, and the third is the first one to confirm it.
    model().hold_space_reads(2);  // the first confirming reading waits
    request(SpaceDirection::Next);
    model().wait_for_held_read();
    // The target became current, but a Space went away.
    model().set_space_displays({SimSpaceDisplay{1, kUuid, "", {101, 102}, 102}});
    // Opened only after the layout has been replaced, so the held reading sees 101 and 102 instead
    // of the three Spaces the request began with. Being on the target 102 is then not enough for
    // Reached.
    model().release_gates();
    join_workers();
    EXPECT_EQ(result_text(), "ContextChanged");
}

TEST_F(SpaceSwitch, ReadingsThatCannotBeUsedPostNothing) {
    // The rows also pin the order of the checks. A current Space of 0 fails validation although it
    // is missing from the list too, while an empty list is valid in itself and fails only because
    // 101 is not in it.
    struct Row {
        const char* name;
        CFValueArray spaces;
        std::uint64_t current;
        const char* log;  // the DEBUG line of the target choice, or nullptr
    } rows[] = {
        {"an empty Space list", {}, 101, "Space target: the current Space is not in the ordered list"},
        {"a repeated Space id", {space(101), space(102), space(101)}, 101,
         "Space target: the read Space list failed validation"},
        {"a Space id of 0", {space(101), space(0)}, 101, "Space target: the read Space list failed validation"},
        {"the current Space is 0", {space(101)}, 0, "Space target: the read Space list failed validation"},
        {"the current Space is not listed", {space(101), space(102)}, 105,
         "Space target: the current Space is not in the ordered list"},
        {"a Space of another type", {space(101), space(102, 2)}, 101, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        // The current Space comes from this call and the Space list from the next one, which lets
        // a row combine a current Space with a list that does not contain it.
        model().set_space_displays({SimSpaceDisplay{1, kUuid, "", {}, row.current}});
        model().set_managed_display_spaces(CFValue{CFValueArray{display_entry(kUuid, row.spaces)}});
        request(SpaceDirection::Next);
        join_workers();
        EXPECT_EQ(result_text(), "Unavailable");
        // A Space of another type already fails the reading, so the target choice is never reached
        // and writes no line.
        if (row.log != nullptr) {
            auto line = logs.find(row.log, kSwitch);
            ASSERT_EQ(line.size(), 1U);
            EXPECT_EQ(line[0].level, log::Level::Debug);
            EXPECT_EQ(*line[0].field("current"), std::to_string(row.current));
            EXPECT_TRUE(line[0].field("display") && line[0].field("ordered"));
        }
        EXPECT_TRUE(events().posted().empty());
        EXPECT_FALSE(SPACE_SWITCH_PENDING.load());
    }
    EXPECT_TRUE(cf_clean());
}

TEST_F(SpaceSwitch, MissingSymbolsOrUuidMakeItUnavailable) {
    model().set_space_displays({SimSpaceDisplay{1, "", "", {101, 102}, 101}});  // no UUID for the display
    request(SpaceDirection::Next);
    join_workers();
    EXPECT_EQ(result_text(), "Unavailable");
    // Without a UUID the worker gives up before it registers for Space changes.
    EXPECT_EQ(workspace().calls().count("addObserverForName"), 0U);

    logs.clear();
    // Looked-up symbols are remembered between requests, so the cells are emptied before a symbol
    // is taken out of the model.
    reset_cells();
    model().remove_symbol(platform::sim::kSkyLightPath, "SLSManagedDisplayGetCurrentSpace");
    request(SpaceDirection::Next);
    join_workers();
    EXPECT_EQ(result_text(), "Unavailable");
    EXPECT_TRUE(events().posted().empty());
}

TEST_F(SpaceSwitch, NoSingleCursorDisplayEndsTheRequestAtOnce) {
    // Both displays cover the same rectangle, so a pointer inside it is on two displays at once
    // and no single one can be chosen.
    events().set_displays({{1, 0, 0, 1920, 1080}, {2, 0, 0, 1920, 1080}});
    request(SpaceDirection::Next);
    auto line = logs.find("Space switch: cursor display unavailable", kSpaces);
    ASSERT_EQ(line.size(), 1U);
    EXPECT_EQ(line[0].level, log::Level::Warn);
    EXPECT_EQ(*line[0].field("direction"), "Next");
    EXPECT_FALSE(SPACE_SWITCH_PENDING.load());
    // The request ended on the calling thread before any worker was started, so this test has
    // nothing to join.
    EXPECT_TRUE(names.empty());
}

TEST_F(SpaceSwitch, AWorkerThatCannotStartClearsTheFlag) {
    // The returned string reports a failed start, and the body is dropped without running. The
    // request must then clear the flag itself, as no worker will.
    spawner = [](std::string, std::function<void()>) -> std::optional<std::string> {
        return "Resource temporarily unavailable";
    };
    request(SpaceDirection::Previous);
    // Two lines are expected: the cause given by the spawner under kSwitch, then the outcome of
    // the request under kSpaces.
    auto unavailable = logs.find("Space switch worker unavailable", kSwitch);
    ASSERT_EQ(unavailable.size(), 1U);
    EXPECT_EQ(*unavailable[0].field("error"), "Resource temporarily unavailable");
    auto failed = logs.find("Space switch preparation failed — no retry", kSpaces);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(*failed[0].field("error"), "Unavailable");
    EXPECT_FALSE(SPACE_SWITCH_PENDING.load());
    EXPECT_TRUE(events().posted().empty());
}

TEST_F(SpaceSwitch, ADroppedRequestReleasesItsPartsAndTheFlag) {
    std::atomic<bool> flag{true};
    auto [tx, rx] = runtime::unbounded_channel<SwipePosted>();
    auto handshake = std::make_shared<SwitchHandshake>(clock.now());
    {
        SpaceSwitchRequest request(std::move(tx), handshake, &flag, 1, SpaceDirection::Next, clock);
        // Both objects are destroyed at the closing brace. The flag must survive the move and be
        // cleared by the end of the scope.
        SpaceSwitchRequest moved(std::move(request));
        EXPECT_TRUE(flag.load());
    }
    EXPECT_FALSE(flag.load());
    EXPECT_EQ(handshake.use_count(), 1);
    auto left = rx.try_recv();
    ASSERT_FALSE(left);
    // Closed shows that the sender is gone; Empty would mean that some part still held it and a
    // requester would go on waiting.
    EXPECT_EQ(left.error(), runtime::TryRecvError::Closed);
}

TEST_F(SpaceSwitch, TheDeadlinePassingBeforeTheCommitPostsNothing) {
    model().hold_space_reads(1);  // the second reading waits
    // The request blocks until it gets an answer or its deadline passes, so it needs its own
    // thread while this one moves the clock.
    std::thread requester([&] { request(SpaceDirection::Next); });
    model().wait_for_held_read();
    // The worker is stopped at the gate, not on the clock, so the one sleeper is the requester in
    // its timed wait.
    clock.wait_for_sleepers(1);
    clock.advance(2s);
    requester.join();
    auto failed = logs.find("Space switch preparation failed — no retry", kSpaces);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(*failed[0].field("error"), "TimedOut");

    // Opened only after the requester has given up. The worker then finds the switch abandoned,
    // posts nothing and writes a TimedOut line of its own, which is why this test sees two failure
    // lines.
    model().release_gates();
    join_workers();
    EXPECT_EQ(result_text(), "TimedOut");
    EXPECT_EQ(result_log()->message, "Space switch unconfirmed — no retry");
    EXPECT_TRUE(events().posted().empty());
    EXPECT_EQ(current(), 101U);
}

TEST_F(SpaceSwitch, ACommitAtTheDeadlineIsWaitedForWithoutALog) {
    model().hold_swipe_posts();  // committed, and posting the began event
    std::thread requester([&] { request(SpaceDirection::Next); });
    model().wait_for_held_post();
    clock.wait_for_sleepers(1);
    clock.advance(2s);
    // The requester has left its timed wait; it finds the switch committed.
    while (clock.sleeper_count() != 0) std::this_thread::yield();
    // Opening the gate earlier could let the answer arrive inside the timed wait, and the path
    // after the deadline would not be tested.
    model().release_gates();
    requester.join();
    join_workers();
    EXPECT_FALSE(logs.contains("Space switch preparation failed — no retry"));
    EXPECT_EQ(result_text(), "Reached(102)");
    EXPECT_EQ(events().posted().size(), 2U);
}

}  // namespace
}  // namespace quilmet::inject
