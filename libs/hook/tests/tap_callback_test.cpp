/*
 * Feeds simulated OS events one at a time through handle_tap_event and checks which HookEvent the
 * handler gets and whether the OS event is then passed or dropped. The fixture's context joins the
 * pieces: its handler records each event, samples the entry stamp, and then throws or returns the
 * chosen answer. Pointer events need more work than keys, so further tests cover the choice of
 * scroll unit and deltas, the trackpad rule, and the registry lookup that names the sending
 * device. That lookup has a cache per thread, which decides where a test may count calls.
 */
#include "quilmet/hook/tap_callback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::hook {
namespace {

using core::binding::ButtonKind;
using platform::PropertyNumber;
using platform::PropertyOther;
using platform::sim::SimEvent;

// The marker in the signed type of the integer event fields, ready to be put into field 42.
constexpr std::int64_t kMarker = INJECTED_EVENT_MARKER;

// Builds an event from field numbers and values. A field left out reads as 0, so make(27) is a
// drag with Motion{0, 0}; without a sender the event has no HID event behind it.
SimEvent make(std::uint32_t type, std::map<std::uint32_t, std::int64_t> ints = {},
              std::map<std::uint32_t, double> doubles = {}, std::uint64_t flags = 0,
              std::optional<std::uint64_t> sender = std::nullopt) {
    SimEvent e;
    e.type = type;
    e.integer_fields = std::move(ints);
    e.double_fields = std::move(doubles);
    e.flags = flags;
    e.hid_sender_id = sender;
    return e;
}

class TapCallback : public ::testing::Test {
protected:
    // The handler captures this, so the context must not be used after the fixture is gone. The
    // callback runs synchronously inside run, which is why seen and entry_seen need no lock.
    TapCallback() {
        context.reenable_requested = std::make_shared<std::atomic<bool>>(false);
        context.callback_entered_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
        context.lifecycle = std::make_shared<HookLifecycle>(clock);
        context.handler = std::make_shared<const std::function<TapDecision(HookEvent)>>([this](HookEvent e) {
            // Sampled while the callback is still on the stack, since the stamp is back at 0 by
            // the time run returns. Stamps start at 1, so even with a clock that was never
            // advanced a non-zero value proves that the entry was recorded.
            entry_seen = context.callback_entered_ms->load();
            // Recorded before the throw, so a test can still see what reached a handler that
            // fails.
            seen.push_back(e);
            if (throw_in_handler) throw std::runtime_error("handler broke");
            return answer;
        });
    }

    // The event reference is made and released here; handle_tap_event only borrows it for the
    // length of the call.
    TapDecision run(const SimEvent& e) {
        auto ref = sim.events->make_event(e);
        auto decision = handle_tap_event(context, 0, e.type, ref);
        sim.events->release(ref);
        return decision;
    }

    // Source lookups are cached per thread and sender ids restart with every simulated system, so
    // a test that counts lookups runs them on a thread of its own.
    template <class F>
    static void on_fresh_thread(F body) {
        // Joined before returning, so the body may capture the test's locals by reference. The new
        // thread starts with an empty source cache.
        std::thread(std::move(body)).join();
    }
    // Adds a registry entry and returns its id, which an event then carries as its sender id. A
    // parent of 0 means that the entry has none.
    std::uint64_t attach_sender(platform::sim::PropertyMap properties, std::uint64_t parent = 0) {
        return sim.hid->add_registry_entry({0, std::move(properties), parent});
    }

    platform::sim::ScopedSimInput sim;
    testing::ManualClock clock;
    TapCallbackContext context;
    std::vector<HookEvent> seen;
    std::uint64_t entry_seen = 0;
    TapDecision answer = TapDecision::Pass;
    bool throw_in_handler = false;
};

// Field 3 holds the button number, 4 and 5 the motion deltas, 9 the key code and 42 the marker.
// Numbers out of range are treated differently: a motion delta of 2^32 + 7 is cut to 7, but key
// code 65536 is refused rather than wrapped to 0, and button -1 is refused as a huge unsigned
// number.
TEST_F(TapCallback, Classification) {
    using namespace hook_event;
    struct Case {
        const char* name;
        SimEvent event;
        std::optional<HookEvent> expected;  // nullopt: passes without the handler
    };
    // Bit 32 on top of the marker makes a different value with the same low 32 bits. The click
    // must reach the handler, which it would not if only the low half were compared.
    const std::uint64_t upper_and_marker = (std::uint64_t{1} << 32) | INJECTED_EVENT_MARKER;
    // The key cases combine modifier bits: 0x120000 is shift (0x20000) plus command (0x100000),
    // and 0xC0000 is control (0x40000) plus option (0x80000).
    std::vector<Case> cases = {
        {"left down", make(1), Button{std::nullopt, ButtonKind::LeftClick, true}},
        {"left up", make(2), Button{std::nullopt, ButtonKind::LeftClick, false}},
        {"right down", make(3), Button{std::nullopt, ButtonKind::RightClick, true}},
        {"right up", make(4), Button{std::nullopt, ButtonKind::RightClick, false}},
        {"other 0", make(25, {{3, 0}}), Button{std::nullopt, ButtonKind::LeftClick, true}},
        {"other 1", make(25, {{3, 1}}), Button{std::nullopt, ButtonKind::RightClick, true}},
        {"other 2", make(25, {{3, 2}}), Button{std::nullopt, ButtonKind::MiddleClick, true}},
        {"other 3", make(26, {{3, 3}}), Button{std::nullopt, ButtonKind::Back, false}},
        {"other 4", make(25, {{3, 4}}), Button{std::nullopt, ButtonKind::Forward, true}},
        {"other 5", make(25, {{3, 5}}), std::nullopt},
        {"other 7", make(26, {{3, 7}}), std::nullopt},
        {"other -1 is huge", make(25, {{3, -1}}), std::nullopt},
        {"moved", make(5, {{4, 3}, {5, -2}}), Motion{3, -2}},
        {"moved cut to 32 bits", make(5, {{4, (std::int64_t{1} << 32) + 7}, {5, -1}}), Motion{7, -1}},
        {"left dragged", make(6, {{4, 1}}), Motion{1, 0}},
        {"right dragged", make(7, {{5, 1}}), Motion{0, 1}},
        {"other dragged", make(27), Motion{0, 0}},
        {"key 0 shift cmd", make(10, {{9, 0}}, {}, 0x120000), Key{0, true, true, false, false, true}},
        {"key up ctrl opt", make(11, {{9, 40}}, {}, 0xC0000), Key{40, false, false, true, true, false}},
        {"key code 65535", make(10, {{9, 65535}}), Key{65535, true, false, false, false, false}},
        {"key code 65536", make(10, {{9, 65536}}), std::nullopt},
        {"flags changed", make(12), std::nullopt},
        {"null", make(0), std::nullopt},
        {"timeout notice", make(platform::kCGEventTapDisabledByTimeout), TapDisabled{}},
        {"marker upper half set", make(1, {{42, static_cast<std::int64_t>(upper_and_marker)}}),
         Button{std::nullopt, ButtonKind::LeftClick, true}},
    };
    // Buttons, keys and scrolls that carry the marker pass without the handler. Field 3 is 2, a
    // known button, so for types 25 and 26 the marker is the only reason to pass.
    for (std::uint32_t type : {1u, 2u, 3u, 4u, 10u, 11u, 22u, 25u, 26u}) {
        cases.push_back({"own event", make(type, {{42, kMarker}, {3, 2}}), std::nullopt});
    }
    // Motion is the exception: it reaches the handler with the marker too.
    for (std::uint32_t type : {5u, 6u, 7u, 27u}) {
        cases.push_back({"own motion", make(type, {{42, kMarker}}), Motion{0, 0}});
    }
    for (const auto& c : cases) {
        seen.clear();
        // With Drop as the handler's answer, a Pass can only mean that the handler was not asked.
        answer = TapDecision::Drop;
        auto decision = run(c.event);
        SCOPED_TRACE(::testing::Message() << c.name << " type " << c.event.type);
        if (c.expected) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], *c.expected);
            EXPECT_EQ(decision, TapDecision::Drop);
            EXPECT_NE(entry_seen, 0u);  // stamped while the handler runs
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(decision, TapDecision::Pass);
        }
        // Checked on both paths: an event that skips the handler must not leave a stamp behind
        // either.
        EXPECT_EQ(context.callback_entered_ms->load(), 0u);
    }
}

// A non-zero field 88 marks a continuous scroll, measured in pixels: dx comes from field 97 and dy
// from 96, and each axis falls back to 94 or 93 when its own value is 0. In the first case dx is
// therefore 2.5 from field 94, while dy stays 5.0 and the 9.0 is ignored. A wheel prefers the
// fixed-point fields 94 and 93, then the integers in 12 and 11, both in lines. If all of those are
// 0, it takes 97 and 96 in pixels.
TEST_F(TapCallback, ScrollDeltas) {
    using hook_event::Scroll;
    struct Case {
        const char* name;
        SimEvent event;
        ScrollDelta delta;
    };
    const Case cases[] = {
        {"continuous: point deltas, fixed-point where a point delta is 0",
         make(22, {{88, 1}}, {{97, 0.0}, {94, 2.5}, {96, 5.0}, {93, 9.0}}), {ScrollUnit::Pixel, 2.5, 5.0}},
        {"continuous: NaN counts as not zero", make(22, {{88, 1}}, {{96, NAN}, {93, 9.0}}),
         {ScrollUnit::Pixel, 0.0, NAN}},
        {"wheel: fixed-point deltas", make(22, {{11, 4}}, {{93, 1.5}, {94, -0.5}}), {ScrollUnit::Line, -0.5, 1.5}},
        {"wheel: integer deltas when fixed-point is 0", make(22, {{11, 1}, {12, 0}}), {ScrollUnit::Line, 0.0, 1.0}},
        {"wheel: all line deltas 0 gives the point deltas", make(22, {}, {{96, 3.0}, {97, -4.0}}),
         {ScrollUnit::Pixel, -4.0, 3.0}},
        {"wheel: nothing at all", make(22), {ScrollUnit::Pixel, 0.0, 0.0}},
    };
    for (const auto& c : cases) {
        seen.clear();
        run(c.event);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        auto& scroll = std::get<Scroll>(seen[0]);
        EXPECT_EQ(scroll.delta.unit, c.delta.unit) << c.name;
        EXPECT_DOUBLE_EQ(scroll.delta.dx, c.delta.dx) << c.name;
        // NaN is not equal to itself, so the comparison below would fail even when the callback
        // kept it correctly.
        if (std::isnan(c.delta.dy)) {
            EXPECT_TRUE(std::isnan(scroll.delta.dy)) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(scroll.delta.dy, c.delta.dy) << c.name;
        }
    }
}

// With a sender, the product name decides whether the scroll is from a trackpad, in upper or lower
// case. Without a HID event there is no name to look at, so a non-zero field 99, 100 or 123 stands
// in for it. The same fields set phased in both situations, so a mouse can be phased and still not
// be a trackpad.
TEST_F(TapCallback, TrackpadRule) {
    auto trackpad = attach_sender({{"Product", std::string("Magic TRACKPAD 2")}});
    auto mouse = attach_sender({{"Product", std::string("MX Master 3S")}});
    struct Case {
        const char* name;
        SimEvent event;
        bool has_source;
        bool trackpad;
        bool phased;
    };
    const Case cases[] = {
        {"no HID event, momentum phase", make(22, {{11, 1}, {123, 1}}), false, true, true},
        {"no HID event, scroll phase", make(22, {{11, 1}, {99, 2}}), false, true, true},
        {"no HID event, scroll count", make(22, {{11, 1}, {100, 1}}), false, true, true},
        {"no HID event, no phase", make(22, {{11, 1}}), false, false, false},
        {"trackpad in capitals", make(22, {{11, 1}}, {}, 0, trackpad), true, true, false},
        // The device decides `trackpad`; the phase is still carried.
        {"a mouse with a phase", make(22, {{11, 1}, {99, 1}}, {}, 0, mouse), true, false, true},
        {"a mouse with a momentum phase", make(22, {{11, 1}, {123, 2}}, {}, 0, mouse), true, false, true},
        {"a mouse without a phase", make(22, {{11, 1}}, {}, 0, mouse), true, false, false},
    };
    for (const auto& c : cases) {
        seen.clear();
        run(c.event);
        ASSERT_EQ(seen.size(), 1u);
        auto& scroll = std::get<hook_event::Scroll>(seen[0]);
        EXPECT_EQ(scroll.source.has_value(), c.has_source) << c.name;
        EXPECT_EQ(scroll.trackpad, c.trackpad) << c.name;
        EXPECT_EQ(scroll.phased, c.phased) << c.name;
    }
}

// VendorID comes before idVendor, and ProductID before idProduct. A vendor number counts only if
// it fits into 32 unsigned bits: -1 and 4294967296 fall through to idVendor, while 4294967295 is
// kept. A property of the wrong type leaves its member empty, just like a missing one.
TEST_F(TapCallback, SourceDeviceLookup) {
    on_fresh_thread([&] {
        struct Case {
            const char* name;
            platform::sim::PropertyMap properties;
            EventSourceDevice expected;
        };
        const Case cases[] = {
            {"all three", {{"Product", std::string("Mouse")}, {"VendorID", PropertyNumber{0x46d}}, {"ProductID", PropertyNumber{0xb034}}},
             {"Mouse", 0x46d, 0xb034}},
            {"idVendor when VendorID is missing", {{"idVendor", PropertyNumber{1234}}, {"idProduct", PropertyNumber{5}}},
             {std::nullopt, 1234, 5}},
            {"VendorID of -1", {{"VendorID", PropertyNumber{-1}}, {"idVendor", PropertyNumber{7}}}, {std::nullopt, 7, std::nullopt}},
            {"VendorID of 2^32", {{"VendorID", PropertyNumber{4294967296}}, {"idVendor", PropertyNumber{8}}}, {std::nullopt, 8, std::nullopt}},
            {"VendorID 2^32-1 is kept", {{"VendorID", PropertyNumber{4294967295}}}, {std::nullopt, 4294967295u, std::nullopt}},
            {"properties of another type", {{"Product", PropertyNumber{1}}, {"VendorID", std::string("x")}, {"ProductID", PropertyOther{"data"}}},
             {}},
        };
        for (const auto& c : cases) {
            auto id = attach_sender(c.properties);
            auto [device, trackpad] = lookup_event_source_device(id);
            EXPECT_EQ(device, c.expected) << c.name;
            EXPECT_FALSE(trackpad) << c.name;
        }

        // Properties of a parent are found; the lookup searches the service plane with options 3.
        auto parent = attach_sender({{"Product", std::string("Receiver")}, {"idVendor", PropertyNumber{0x46d}}});
        // The child has only a product id. The result takes the name and the vendor from the
        // parent, so each property is searched for upwards by itself, not all from the first entry
        // that has one.
        auto child = attach_sender({{"ProductID", PropertyNumber{0xc548}}}, parent);
        EXPECT_EQ(lookup_event_source_device(child).first, (EventSourceDevice{"Receiver", 0x46d, 0xc548}));
        auto searches = sim.hid->calls().calls("search_property");
        ASSERT_FALSE(searches.empty());
        EXPECT_EQ(searches.back().args.substr(0, 10), "IOService ");
        EXPECT_EQ(searches.back().args.back(), '3');
    });
}

// Two clicks from one sender cost one registry search. Two events from an unknown sender cost one
// more, because the empty result is remembered as well.
TEST_F(TapCallback, LookupIsCachedPerSenderMissesIncluded) {
    on_fresh_thread([&] {
        auto id = attach_sender({{"Product", std::string("Mouse")}});
        auto click = make(1, {}, {}, 0, id);
        run(click);
        run(click);
        EXPECT_EQ(sim.hid->calls().count("get_matching_service"), 1u);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(std::get<hook_event::Button>(seen[1]).source, (EventSourceDevice{"Mouse", {}, {}}));

        const std::uint64_t unknown = 0xDEAD;
        auto miss = make(2, {}, {}, 0, unknown);
        run(miss);
        run(miss);
        EXPECT_EQ(sim.hid->calls().count("get_matching_service"), 2u);
        // An unknown sender still gives a source, one with no members set, and not nullopt, which
        // stands for an event without a HID event.
        EXPECT_EQ(std::get<hook_event::Button>(seen[3]).source, EventSourceDevice{});
        // Keys make no lookup at all.
        run(make(10, {}, {}, 0, id + 1));
        // Four pointer events make four copies: the HID event is fetched each time to learn the
        // sender id, and only the search that follows is cached. The key event adds none.
        EXPECT_EQ(sim.events->calls().count("CGEventCopyIOHIDEvent"), 4u);
    });
}

// The exception must not leave the callback, since its caller is the OS. The handler throws before
// it can return Drop, so the result is Pass, and the stamp is cleared on this way out as well.
TEST_F(TapCallback, ThrowingHandlerPassesTheEvent) {
    testing::LogCapture logs;
    throw_in_handler = true;
    answer = TapDecision::Drop;
    EXPECT_EQ(run(make(1)), TapDecision::Pass);
    EXPECT_EQ(logs.count("OS mouse-hook callback panicked — passing event through to avoid wedging system input",
                         "quilmet_hook::macos"),
              1u);
    EXPECT_EQ(context.callback_entered_ms->load(), 0u);
}

// A disable notice has two effects: it raises the flag that asks the tap thread to enable the tap
// again, and it reaches the handler as TapDisabled. The log line names which of the two notices
// came.
TEST_F(TapCallback, DisableNoticeRaisesTheFlag) {
    testing::LogCapture logs;
    run(make(platform::kCGEventTapDisabledByUserInput));
    EXPECT_TRUE(context.reenable_requested->load());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<hook_event::TapDisabled>(seen[0]));
    auto records = logs.find("CGEventTap disabled by OS (type=TapDisabledByUserInput); re-enabling, cancelling any hold",
                             "quilmet_hook::macos::translate");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
}

}  // namespace
}  // namespace quilmet::hook
