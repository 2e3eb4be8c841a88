// Reading the Spaces of the cursor's display and building and posting the dock-swipe gesture.
#include "quilmet/inject/spaces.hpp"

#include <gtest/gtest.h>

#include "quilmet/hook/event.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "spaces_test_support.hpp"

namespace quilmet::inject {
namespace {

using namespace test;
using platform::sim::SimDisplay;
using platform::sim::SimSpaceDisplay;

// Calls the reading and lookup functions directly, with no worker or request around them.
class SpaceReading : public ::testing::Test, public SpacesFixture {
protected:
    // Reads display 1 through freshly requested symbols. Use it only where the symbols resolve:
    // the EXPECT records a failure but does not return, and the following line dereferences the
    // result.
    Result<SpaceState, SpaceSwitchError> read(const std::string& uuid = kUuid) {
        auto symbols = skylight_symbols();
        EXPECT_TRUE(symbols);
        return read_space_state(*symbols, uuid, 1, changes_rx);
    }
    // The sender stays in the fixture so that the channel remains open; a drained receiver then
    // reports Empty and not Closed.
    std::pair<runtime::Sender<SpaceChanged>, runtime::Receiver<SpaceChanged>> changes =
        runtime::channel<SpaceChanged>(1);
    runtime::Receiver<SpaceChanged>& changes_rx = changes.second;
};

// One shape of the display array, with the state it must give or the failure it must cause.
struct ShapeRow {
    const char* name;
    std::optional<CFValue> array;  // nullopt: NULL
    // Empty where the display goes by its UUID, "Main" where the array uses that name for it.
    std::string model_identifier;  // the identifier the current Space is asked for
    // With nullopt the reading must fail with Unavailable.
    std::optional<SpaceState> expected;
    const char* log;  // the one DEBUG line, or nullptr for none
};

// Covers which arrays are accepted and which are refused. An entry matches by the cursor's UUID,
// or by the name "Main" when it is the only entry. Malformed data fails the whole reading instead
// of being skipped.
TEST_F(SpaceReading, DisplayArrayShapes) {
    const std::string other = "0A4F-OTHER";
    // In the first row Space 102 has type 4 and is kept beside 101 of type 0, whereas a single
    // Space of type 2 refuses the whole list. An entry without an identifier likewise fails the
    // reading even though a matching entry follows it.
    const ShapeRow rows[] = {
        {"the cursor's display", CFValue{CFValueArray{display_entry(other, {space(7)}), display_entry(kUuid, {space(101), space(102, 4)})}},
         "", SpaceState{kUuid, {101, 102}, 101}, "Space state observed"},
        {"a single Main entry matches whatever its UUID", CFValue{CFValueArray{display_entry("Main", {space(5), space(6)})}},
         "Main", SpaceState{"Main", {5, 6}, 101}, "Space state observed"},
        {"an empty Space list reads as empty", CFValue{CFValueArray{display_entry(kUuid, {})}}, "",
         SpaceState{kUuid, {}, 101}, "Space state observed"},
        {"Main beside another display does not match", CFValue{CFValueArray{display_entry("Main", {space(5)}), display_entry(other, {space(6)})}},
         "Main", std::nullopt, "Space state: no display matched the cursor's UUID"},
        {"two entries carry the cursor's UUID", CFValue{CFValueArray{display_entry(kUuid, {space(5)}), display_entry(kUuid, {space(6)})}},
         "", std::nullopt, nullptr},
        {"a Space of type 2", CFValue{CFValueArray{display_entry(kUuid, {space(5), space(6, 2)})}}, "", std::nullopt, nullptr},
        {"a negative id64", CFValue{CFValueArray{display_entry(kUuid, {space(-5)})}}, "", std::nullopt, nullptr},
        {"an id64 that is not a number",
         CFValue{CFValueArray{display_entry(kUuid, {CFValue{CFValueDictionary{{"type", number(0)}, {"id64", text("5")}}}})}}, "",
         std::nullopt, nullptr},
        {"an id64 that is not whole", CFValue{CFValueArray{display_entry(kUuid, {CFValue{CFValueDictionary{{"type", number(0)}, {"id64", {1.5}}}}})}},
         "", std::nullopt, nullptr},
        {"a Space entry that is not a dictionary", CFValue{CFValueArray{display_entry(kUuid, {number(5)})}}, "", std::nullopt, nullptr},
        {"no identifier before a matching entry",
         CFValue{CFValueArray{CFValue{CFValueDictionary{{"Spaces", {CFValueArray{}}}}}, display_entry(kUuid, {space(5)})}}, "",
         std::nullopt, nullptr},
        {"an identifier that is not a string",
         CFValue{CFValueArray{CFValue{CFValueDictionary{{"Display Identifier", number(3)}}}}}, "", std::nullopt, nullptr},
        {"a display entry that is not a dictionary", CFValue{CFValueArray{text(kUuid)}}, "", std::nullopt, nullptr},
        {"Spaces that are not an array",
         CFValue{CFValueArray{CFValue{CFValueDictionary{{"Display Identifier", text(kUuid)}, {"Spaces", number(1)}}}}}, "",
         std::nullopt, nullptr},
        {"no array at all", std::nullopt, "", std::nullopt, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        // The current Space is 101 in each row, because the model answers for it separately from
        // the array. The "Main" row therefore expects Spaces 5 and 6 with 101 as current: the
        // reading does not check that the current Space is listed.
        model().set_space_displays({SimSpaceDisplay{1, kUuid, row.model_identifier, {101}, 101}});
        // Replaces only the array handed out; nullopt makes the call return NULL.
        model().set_managed_display_spaces(row.array);
        auto got = read();
        if (row.expected) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *row.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), SpaceSwitchError::Unavailable);
        }
        auto records = logs.records();
        // Malformed data fails without a line. Only a completed reading and an array with no
        // matching display write one.
        if (row.log == nullptr) {
            EXPECT_TRUE(records.empty()) << records.front().message;
        } else {
            ASSERT_EQ(records.size(), 1U);
            EXPECT_EQ(records[0].message, row.log);
            EXPECT_EQ(records[0].level, log::Level::Debug);
            EXPECT_EQ(records[0].target, "quilmet_inject::inject::macos::spaces");
        }
        // Checked after each shape, because a reading that stops half-way must still release what
        // it had copied.
        EXPECT_TRUE(cf_clean());
    }
}

TEST_F(SpaceReading, TheLogsNameWhatWasRead) {
    // Two entries, neither with the cursor's UUID. "Main" counts only when it stands alone, so
    // single_display is false and nothing matches.
    model().set_managed_display_spaces(CFValue{CFValueArray{display_entry("Main", {space(5)}), display_entry("B", {})}});
    EXPECT_FALSE(read());
    auto unmatched = logs.find("Space state: no display matched the cursor's UUID");
    ASSERT_EQ(unmatched.size(), 1U);
    EXPECT_EQ(*unmatched[0].field("uuid"), kUuid);
    EXPECT_EQ(*unmatched[0].field("single_display"), "false");
    EXPECT_EQ(*unmatched[0].field("candidates"), R"([("Main", false), ("B", false)])");

    // Brings back the model's own array, so the same read now succeeds with the default Spaces 101
    // to 103.
    model().reset_managed_display_spaces();
    ASSERT_TRUE(read());
    auto observed = logs.find("Space state observed");
    ASSERT_EQ(observed.size(), 1U);
    EXPECT_EQ(*observed[0].field("display_id"), "1");
    EXPECT_EQ(*observed[0].field("current"), "101");
    EXPECT_EQ(*observed[0].field("spaces"), "[101, 102, 103]");
}

// A connection id of 0 means there is no connection, and the reading must stop before it asks for
// the display array.
TEST_F(SpaceReading, NoConnectionFailsTheRead) {
    model().set_connection_id(0);
    EXPECT_FALSE(read());
    EXPECT_EQ(model().calls().count("SLSCopyManagedDisplaySpaces"), 0U);
}

TEST_F(SpaceReading, AWaitingTokenIsDiscardedByTheReading) {
    // Fills the one-slot channel with a change that came before the reading. The reading already
    // reflects that change, so leaving the token would wake a later wait for nothing.
    ASSERT_TRUE(changes.first.try_send({}));
    ASSERT_TRUE(read());
    auto left = changes_rx.try_recv();
    ASSERT_FALSE(left);
    // Empty means the token was taken while the sender is still alive; Closed would point to a
    // lost channel.
    EXPECT_EQ(left.error(), runtime::TryRecvError::Empty);
}

TEST_F(SpaceReading, TheFirstMissingSymbolEndsTheLookupForGood) {
    model().remove_symbol(platform::sim::kSkyLightPath, "SLSCopyManagedDisplaySpaces");
    // The first call looks up two names and stops at the missing one. The second must answer from
    // the remembered failure, so the list below still holds two names and the log a single line.
    EXPECT_FALSE(skylight_symbols());
    EXPECT_FALSE(skylight_symbols());
    std::vector<std::string> looked_up;
    for (const auto& c : model().calls().calls("dlsym")) looked_up.push_back(c.args);
    EXPECT_EQ(looked_up, (std::vector<std::string>{"SLSMainConnectionID", "SLSCopyManagedDisplaySpaces"}));
    EXPECT_EQ(logs.count("private macOS symbol unavailable"), 1U);
}

TEST_F(SpaceReading, DisplayUuidText) {
    auto symbols = skylight_symbols();
    ASSERT_TRUE(symbols);
    EXPECT_EQ(display_uuid_text(*symbols, 1), kUuid);
    // The model has no display 9, so there is no UUID to turn into text.
    EXPECT_EQ(display_uuid_text(*symbols, 9), std::nullopt);
    // Fails the last step, after the UUID object has been made. The cf_clean() check below shows
    // that this object is released on the failing path too.
    cf().calls().fail("CFUUIDCreateString", 0);
    EXPECT_EQ(display_uuid_text(*symbols, 1), std::nullopt);
    EXPECT_TRUE(cf_clean());
}

// The display under the pointer counts only if there is exactly one and its id is not 0. Every
// other case gives nullopt.
TEST_F(SpaceReading, CursorDisplay) {
    struct Row {
        const char* name;
        std::vector<SimDisplay> displays;
        // Name of the system call to make fail, or nullptr.
        const char* fail;
        std::optional<platform::DisplayId> expected;
    } rows[] = {
        {"one display", {{3, 0, 0, 100, 100}, {4, 100, 0, 100, 100}}, nullptr, 3},
        {"mirrored displays share the point", {{3, 0, 0, 100, 100}, {4, 0, 0, 100, 100}}, nullptr, std::nullopt},
        {"no display there", {{4, 100, 0, 100, 100}}, nullptr, std::nullopt},
        {"a display id of 0", {{0, 0, 0, 100, 100}}, nullptr, std::nullopt},
        {"the call fails", {{3, 0, 0, 100, 100}}, "CGGetDisplaysWithPoint", std::nullopt},
        {"no event for the location", {{3, 0, 0, 100, 100}}, "CGEventCreate", std::nullopt},
    };
    // At (50, 50) the pointer is inside a 100 by 100 display at the origin and outside the one
    // that begins at x = 100, so the first row finds display 3 alone.
    events().set_pointer_location({50, 50});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events().set_displays(row.displays);
        if (row.fail != nullptr) events().calls().fail(row.fail, 1000);
        EXPECT_EQ(cursor_display(), row.expected);
        // A failure set for one row would otherwise carry over into the next.
        events().calls().clear_failures();
    }
    // The event made to read the pointer location is released in every row, including those that
    // fail.
    EXPECT_EQ(events().live_objects(), 0U);
}

// ---------------------------------------------------------------- the gesture

class DockSwipe : public ::testing::Test, public SpacesFixture {
public:
    // Posts for display 1 (under the pointer) with a deadline 2 s ahead.
    Result<void, SpaceSwitchError> post(SpaceDirection direction) {
        // Moves the sender out of the fixture, so each call needs a new answer channel. As
        // post_dock_swipe then owns the only sender, a failure closes the channel.
        return post_dock_swipe(1, direction, std::move(answer.first), handshake, clock);
    }
    // Unwraps the posted events and checks on the way that each one went to the session event tap.
    std::vector<platform::sim::SimEvent> posted() {
        std::vector<platform::sim::SimEvent> out;
        for (const auto& p : events().posted()) {
            EXPECT_EQ(p.location, platform::kCGSessionEventTap);
            out.push_back(p.event);
        }
        return out;
    }

    // Declared before handshake, whose initial value reads the clock.
    testing::ManualClock clock;
    // Starts as Pending and leaves that state once, for Committed or for Abandoned. A test that
    // posts again therefore makes a new one.
    std::shared_ptr<SwitchHandshake> handshake = std::make_shared<SwitchHandshake>(clock.now() + std::chrono::seconds(2));
    std::pair<runtime::UnboundedSender<SwipePosted>, runtime::Receiver<SwipePosted>> answer =
        runtime::unbounded_channel<SwipePosted>();
};

// Runs both directions with the scrolling preference unset, on and off. All six combinations must
// depend on the direction alone.
TEST_F(DockSwipe, TheEventFormUpToMacOs26IgnoresThePreference) {
    for (auto preference : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        for (auto [direction, sign] : {std::pair{SpaceDirection::Next, 1.0}, std::pair{SpaceDirection::Previous, -1.0}}) {
            SCOPED_TRACE(fmt::format("{} preference {}", direction, preference ? (*preference ? "on" : "off") : "unset"));
            workspace().set_operating_system_version({26, 1, 0});
            workspace().set_user_default("com.apple.swipescrolldirection", preference);
            events().clear_posted();
            // The previous round committed its handshake and used up its sender, so both are
            // replaced before the next post.
            handshake = std::make_shared<SwitchHandshake>(clock.now() + std::chrono::seconds(2));
            answer = runtime::unbounded_channel<SwipePosted>();
            ASSERT_TRUE(post(direction));
            auto events = posted();
            ASSERT_EQ(events.size(), 2U);
            for (std::size_t i = 0; i < 2; ++i) {
                const auto& e = events[i];
                EXPECT_EQ(e.type, 30U);
                EXPECT_EQ(e.integer(110), 23);
                EXPECT_EQ(e.integer(123), 1);
                // The one field that differs between the two events: 1 in the first, 4 in the
                // second.
                EXPECT_EQ(e.integer(132), i == 0 ? 1 : 4);
                EXPECT_EQ(e.integer(42), hook::INJECTED_EVENT_MARKER);
                EXPECT_EQ(e.double_fields.at(124), sign);
                // The direction is carried by the sign of two fields: for Next they hold 1.0 and
                // 9999.0, for Previous -1.0 and -9999.0.
                EXPECT_EQ(e.double_fields.at(129), sign * 9999.0);
                EXPECT_FALSE(e.attached_hid_event);
            }
            // A successful post leaves the handshake committed and an answer in the channel, which
            // is what lets the requester return.
            EXPECT_EQ(handshake->load(), SwitchHandshake::Committed);
            EXPECT_TRUE(answer.second.try_recv());
        }
    }
    // The preference is not merely without effect on this path; it is never looked up.
    EXPECT_EQ(workspace().calls().count("objectForKey"), 0U);
    EXPECT_EQ(events().live_objects(), 0U);
}

// In this form the sign depends on the direction and on natural scrolling together. An unset
// preference counts as on.
TEST_F(DockSwipe, TheHidEventFormFromMacOs27FollowsNaturalScrolling) {
    struct Row {
        SpaceDirection direction;
        std::optional<bool> natural;
        // With natural scrolling on or unset, Next gives -1.0, the opposite of the sign in the
        // older form. Turning it off flips the sign, so Next gives 1.0.
        double progress;
    } rows[] = {
        {SpaceDirection::Next, std::nullopt, -1.0}, {SpaceDirection::Next, true, -1.0},
        {SpaceDirection::Next, false, 1.0},         {SpaceDirection::Previous, std::nullopt, 1.0},
        {SpaceDirection::Previous, false, -1.0},
    };
    workspace().set_operating_system_version({27, 0, 0});
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} natural {}", row.direction, row.natural ? (*row.natural ? "on" : "off") : "unset"));
        workspace().set_user_default("com.apple.swipescrolldirection", row.natural);
        events().clear_posted();
        handshake = std::make_shared<SwitchHandshake>(clock.now() + std::chrono::seconds(2));
        answer = runtime::unbounded_channel<SwipePosted>();
        ASSERT_TRUE(post(row.direction));
        auto events = posted();
        ASSERT_EQ(events.size(), 2U);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& e = events[i];
            EXPECT_EQ(e.type, 30U);
            EXPECT_EQ(e.integer(42), hook::INJECTED_EVENT_MARKER);
            // An ASSERT, because the next line dereferences the attached event.
            ASSERT_TRUE(e.attached_hid_event);
            const auto& inner = *e.attached_hid_event;
            EXPECT_EQ(inner.type, 23U);
            EXPECT_EQ(inner.timestamp, 0U);
            EXPECT_EQ(inner.sender_id, 0U);
            // The first and second event are told apart by the top byte of the options: 1 << 24 is
            // 0x01000000 and 4 << 24 is 0x04000000. They are the same 1 and 4 that the older form
            // keeps in field 132.
            EXPECT_EQ(inner.options, (i == 0 ? 1U : 4U) << 24);
            EXPECT_EQ(inner.integer_fields, (std::map<std::uint32_t, std::int64_t>{{0x170001, 1}, {0x170005, 3}}));
            EXPECT_EQ(inner.double_fields, (std::map<std::uint32_t, double>{{0x170002, row.progress}}));
            if (i == 0) {
                EXPECT_TRUE(inner.children.empty());
            } else {
                // Only the second event has a child. Both its fields hold the progress times 9999,
                // so Next with natural scrolling gives -9999.0 in each.
                ASSERT_EQ(inner.children.size(), 1U);
                EXPECT_EQ(inner.children[0].type, 9U);
                EXPECT_EQ(inner.children[0].double_fields,
                          (std::map<std::uint32_t, double>{{0x90000, row.progress * 9999.0}, {0x90001, row.progress * 9999.0}}));
            }
        }
        // The model reads the same gesture back as the direction asked for.
        ASSERT_FALSE(model().swipes().empty());
        // This closes the loop on the sign: the simulated system must understand the gesture as
        // the direction asked for under each preference.
        EXPECT_EQ(model().swipes().back().next, row.direction == SpaceDirection::Next);
    }
    EXPECT_EQ(model().live_hid_events(), 0U);
    EXPECT_EQ(events().live_objects(), 0U);
}

// Breaks the post at one step per row and expects the same clean end: the right error, no event
// posted and a closed answer channel.
TEST_F(DockSwipe, FailuresPostNothing) {
    struct Row {
        const char* name;
        // Selects the event form. The rows with 27 break steps that only the HID form has; those
        // with 26 break the remaining ones.
        std::int64_t major;
        std::function<void(DockSwipe&)> arrange;
        SpaceSwitchError expected;
        // Pending where the post failed before it tried to commit, Abandoned where time ran out or
        // the requester had already given up.
        SwitchHandshake::State state;
    } rows[] = {
        {"no HIDEvent class", 27, [](DockSwipe& t) { t.model().set_hid_event_class_available(false); },
         SpaceSwitchError::PostFailed, SwitchHandshake::Pending},
        {"no SLEventSetIOHIDEvent", 27,
         [](DockSwipe& t) { t.model().remove_symbol(platform::sim::kSkyLightPath, "SLEventSetIOHIDEvent"); },
         SpaceSwitchError::PostFailed, SwitchHandshake::Pending},
        {"a HIDEvent cannot be made", 27, [](DockSwipe& t) { t.model().calls().fail("HIDEvent initWithType", 0); },
         SpaceSwitchError::PostFailed, SwitchHandshake::Pending},
        {"the began event cannot be made", 26, [](DockSwipe& t) { t.events().calls().fail("CGEventCreate", 0); },
         SpaceSwitchError::PostFailed, SwitchHandshake::Pending},
        {"the cursor moved to another display", 26,
         [](DockSwipe& t) { t.events().set_displays({{2, 0, 0, 1920, 1080}}); }, SpaceSwitchError::ContextChanged,
         SwitchHandshake::Pending},
        {"the deadline has passed", 26, [](DockSwipe& t) { t.clock.advance(std::chrono::seconds(2)); },
         SpaceSwitchError::TimedOut, SwitchHandshake::Abandoned},
        {"the requester abandoned first", 26,
         [](DockSwipe& t) { t.handshake->leave_pending(SwitchHandshake::Abandoned); }, SpaceSwitchError::TimedOut,
         SwitchHandshake::Abandoned},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DockSwipe& t = *this;
        // Made before arrange runs, since two rows act on it: one moves the clock to its deadline
        // and the other abandons it. The clock is not moved back afterwards, so each row counts
        // its 2 s from the current time.
        t.handshake = std::make_shared<SwitchHandshake>(clock.now() + std::chrono::seconds(2));
        t.answer = runtime::unbounded_channel<SwipePosted>();
        workspace().set_operating_system_version({row.major, 0, 0});
        row.arrange(t);
        auto got = post(SpaceDirection::Next);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), row.expected);
        EXPECT_EQ(handshake->load(), row.state);
        EXPECT_TRUE(events().posted().empty());
        // Nothing will come: the answer channel is closed.
        auto left = answer.second.try_recv();
        ASSERT_FALSE(left);
        // Closed tells a waiting requester at once that no answer will come, so it need not sit
        // out its deadline.
        EXPECT_EQ(left.error(), runtime::TryRecvError::Closed);

        // Undoes whatever the row arranged, so that the next one fails only for its own reason.
        events().calls().clear_failures();
        model().calls().clear_failures();
        model().set_hid_event_class_available(true);
        model().export_default_symbols();
        events().set_displays({{1, 0, 0, 1920, 1080}});
    }
    // Covers the rows that fail after part of the gesture has been built; those objects must be
    // released as well.
    EXPECT_EQ(model().live_hid_events(), 0U);
    EXPECT_EQ(events().live_objects(), 0U);
}

}  // namespace
}  // namespace quilmet::inject
