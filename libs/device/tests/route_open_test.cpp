// Opening routes on simulated hardware: receivers proved by their unique id under the host lock,
// direct devices by their ids, raw nodes by their identity.

#include <gtest/gtest.h>

#include <array>

#include "route_fixture.hpp"

namespace quilmet::device {
namespace {

using testing::Channel;
using testing::DeviceRoute;
using testing::kReceivers;
using testing::RouteOpenTest;
using quilmet::testing::run_awaitable;
namespace sim = testing::sim;

// Used to look up the captured log entry, so it has to stay in step with the wording the route
// opening logs.
constexpr std::string_view kBusy = "receiver register phase held elsewhere — passing the node over";

// A uid is compared without regard to case, but only among receivers of the route's own family, so
// a Bolt route carrying a Unifying uid finds nothing.
TEST_F(RouteOpenTest, EachRouteFindsItsNode) {
    attach(kReceivers);
    struct Case {
        const char* what;
        DeviceRoute route;
        std::optional<std::uint16_t> product_id;  // of the channel found; none: no channel
    };
    const Case cases[] = {
        {"the second Unifying receiver, case ignored", DeviceRoute::Unifying{"0000beef", 3}, 0xC52B},
        {"the Bolt receiver, case ignored", DeviceRoute::Bolt{"qmboltuid0000001", 1}, 0xC548},
        {"a Unifying uid on a Bolt route", DeviceRoute::Bolt{"A1B2C3D4", 1}, std::nullopt},
        {"a Bolt uid on a Unifying route", DeviceRoute::Unifying{"QMBOLTUID0000001", 1}, std::nullopt},
        {"no receiver has the uid", DeviceRoute::Unifying{"12345678", 1}, std::nullopt},
        {"the direct mouse", DeviceRoute::Direct{0x046D, 0xB034}, 0xB034},
        {"no direct device has the ids", DeviceRoute::Direct{0x046D, 0xB035}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = run_awaitable(open_device_route(backend, c.route, locks()));
        ASSERT_TRUE(opened);
        // Finding no node is a success holding an empty optional, not an error, so the outer
        // result is checked first and the optional after it.
        ASSERT_EQ(opened->has_value(), c.product_id.has_value());
        if (c.product_id) {
            EXPECT_EQ((**opened)->transport()->product_id(), *c.product_id);
        }
        // Indexes 0 to 2 are the three receivers; the direct mouse is index 3.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(lock_free(i)) << i;  // never held after the opening
    }
}

TEST_F(RouteOpenTest, AReceiverPassedOverIsReleasedBeforeTheNextNodeOpens) {
    attach(kReceivers);
    // Whether the first receiver's lock is free when the second node opens (the hook runs inside
    // the open; it must not touch the lock while the first node is being checked).
    std::vector<std::uint64_t> opens;
    std::optional<bool> first_free;
    env.hid->set_open_hook([&](std::uint64_t id) {
        opens.push_back(id);
        // The lock is probed only when the second node opens, because by then the first receiver
        // must have been let go. The optional also shows whether the hook got there at all.
        if (id == nodes[1].registry_entry_id) first_free = lock_free(0);
    });
    auto opened = run_awaitable(open_device_route(backend, DeviceRoute::Unifying{"0000BEEF", 1}, locks()));
    ASSERT_TRUE(opened && *opened);
    // Nodes are tried in list order and the search stops at the match, so neither the Bolt
    // receiver nor the mouse is opened.
    EXPECT_EQ(opens, (std::vector<std::uint64_t>{nodes[0].registry_entry_id, nodes[1].registry_entry_id}));
    EXPECT_EQ(first_free, true);
    EXPECT_EQ(uid_reads(0), 1U);
    EXPECT_EQ(uid_reads(1), 1U);
    EXPECT_EQ(uid_reads(2), 0U);  // not reached
}

TEST_F(RouteOpenTest, AReceiverLockedElsewhereIsPassedOverAfterItsBudget) {
    attach(kReceivers);
    // Has to stay alive for the whole opening, because the LockFile object is what keeps the first
    // receiver busy.
    auto held = hold_lock(0);
    quilmet::testing::LogCapture logs;
    // Both Unifying receivers claim the uid; the first one is busy.
    nodes[1].node->with_receiver([](sim::ReceiverModel& r) { r.spec().uid = {0xA1, 0xB2, 0xC3, 0xD4}; });
    // The opening waits on the manual clock, so it runs on a second thread while this one moves
    // the time forward.
    auto opened = run_beside(open_device_route(backend, DeviceRoute::Unifying{"A1B2C3D4", 1}, locks()),
                             [&](asio::io_context&) {
                                 // The opening must be asleep on the clock before time moves; an
                                 // advance made earlier would not count towards its wait.
                                 clock.wait_for_sleepers(1);
                                 // Stops one poll interval short of the budget, so the opening
                                 // should still be waiting for the first lock. The last advance
                                 // below completes the budget exactly.
                                 clock.advance(kHostLockBudget - kHostLockPollInterval);
                                 clock.wait_for_sleepers(1);  // still polling, the next node untouched
                                 EXPECT_EQ(uid_reads(1), 0U);
                                 clock.advance(kHostLockPollInterval);
                             });
    ASSERT_TRUE(opened && *opened);
    // The uid is read only under the host lock, so a receiver whose lock was not obtained gets no
    // such request.
    EXPECT_EQ(uid_reads(0), 0U);
    EXPECT_EQ(uid_reads(1), 1U);
    auto busy = logs.find(kBusy, kRouteTarget);
    ASSERT_EQ(busy.size(), 1U);
    EXPECT_EQ(busy[0].level, log::Level::Debug);
    EXPECT_EQ(*busy[0].field("node"), node_key(0));
}

TEST_F(RouteOpenTest, AnOpenErrorEndsTheOpening) {
    attach(kReceivers);
    // The fault sits on the second node, after a receiver that does not match and before the one
    // that does. Unlike a busy lock, a failed open is returned to the caller and the later nodes
    // are not tried.
    env.hid->set_faults(nodes[1].registry_entry_id, platform::sim::NodeFaults{.open_result = platform::kIOReturnNotPermitted});
    // The Bolt receiver (third) would match.
    auto opened = run_awaitable(open_device_route(backend, DeviceRoute::Bolt{"QMBOLTUID0000001", 1}, locks()));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<hid::NodeIoError::Backend>());
    EXPECT_EQ(uid_reads(2), 0U);
}

TEST_F(RouteOpenTest, ListingErrorsAndRoutesThatNeedNoListing) {
    attach(kReceivers);
    // Suspending device I/O makes the listing itself fail, which shows which routes need a
    // listing.
    runtime::set_device_io_suspended(gate.first, true);
    const auto suspended = hid::NodeIoError::backend(std::string(hid::kIoSuspendedText));

    auto hidpp_open = run_awaitable(open_device_route(backend, DeviceRoute::Direct{0x046D, 0xB034}, locks()));
    ASSERT_FALSE(hidpp_open);
    EXPECT_EQ(hidpp_open.error(), suspended);
    auto raw_open = run_awaitable(open_raw_device_route(backend, DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "x"}));
    ASSERT_FALSE(raw_open);
    // The raw opener wraps the backend error in RouteOpenError::Hid, while open_device_route above
    // returns the NodeIoError directly.
    EXPECT_EQ(raw_open.error(), RouteOpenError(RouteOpenError::Hid{suspended}));

    // Nothing is listed for these, so the suspension does not show.
    auto raw_on_hidpp = run_awaitable(open_device_route(backend, DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "x"}));
    ASSERT_TRUE(raw_on_hidpp);
    // A RawHid route cannot name a HID++ channel, so the answer is an empty success even while I/O
    // is suspended.
    EXPECT_FALSE(raw_on_hidpp->has_value());
    // Both elements are converted to DeviceRoute explicitly because a braced list in a range-for
    // needs a single element type.
    for (DeviceRoute route : {DeviceRoute(DeviceRoute::Bolt{"QMBOLTUID0000001", 1}), DeviceRoute(DeviceRoute::Unifying{"A1B2C3D4", 1})}) {
        auto receiver_on_raw = run_awaitable(open_raw_device_route(backend, route));
        ASSERT_TRUE(receiver_on_raw);
        EXPECT_EQ(*receiver_on_raw, nullptr);
    }
}

// The plain form stays on one line; the alternate form indents each level by four spaces and ends
// nested values with a comma. Quotes inside the text are escaped in both, and an alternative
// without data prints as its bare name.
TEST(RouteOpenError, DebugForms) {
    const RouteOpenError hid = RouteOpenError::Hid{hid::NodeIoError::backend("no \"device\"")};
    EXPECT_EQ(fmt::format("{:?}", hid), R"(Hid(Backend("no \"device\"")))");
    EXPECT_EQ(fmt::format("{:#?}", hid), "Hid(\n    Backend(\n        \"no \\\"device\\\"\",\n    ),\n)");
    EXPECT_EQ(fmt::format("{:?}", RouteOpenError(RouteOpenError::Hid{hid::NodeIoError::Disconnected{}})),
              "Hid(Disconnected)");
    EXPECT_EQ(fmt::format("{:#?}", RouteOpenError(RouteOpenError::AmbiguousRawDevice{})), "AmbiguousRawDevice");
}

// Two direct devices with equal ids and keys, and a light.
constexpr std::string_view kRawNodes = R"(
[[direct]]
product_id = 0xB034
serial = "TWIN"
[direct.device]
profile = "mouse"
[[direct]]
product_id = 0xB034
serial = "TWIN"
[direct.device]
profile = "mouse"
[[light]]
product_id = 0xC900
serial = "LITRA01"
vendor_interface = false
)";

TEST_F(RouteOpenTest, RawRoutes) {
    attach(kRawNodes);
    quilmet::testing::LogCapture logs;
    // Both twins produce the key "serial:twin" and share their ids and usage, so this route cannot
    // choose between them.
    const DeviceRoute twins = DeviceRoute::RawHid{0x046D, 0xB034, 0xFF43, 0x0202, "serial:twin"};
    auto ambiguous = run_awaitable(open_raw_device_route(backend, twins));
    ASSERT_FALSE(ambiguous);
    EXPECT_TRUE(ambiguous.error().is<RouteOpenError::AmbiguousRawDevice>());
    EXPECT_EQ(logs.count("multiple raw HID nodes matched one route", kRouteTarget), 1U);
    // The ambiguity is found from the listing, before any open, so neither twin has been opened.
    EXPECT_EQ(env.hid->open_device_count(nodes[0].registry_entry_id), 0U);
    EXPECT_EQ(env.hid->open_device_count(nodes[1].registry_entry_id), 0U);

    // Direct takes the first.
    auto direct = run_awaitable(open_raw_device_route(backend, DeviceRoute::Direct{0x046D, 0xB034}));
    ASSERT_TRUE(direct && *direct);
    const std::array<std::uint8_t, 7> report{0x10, 0xFF, 0x81, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(run_awaitable((*direct)->write_raw_report(report)));
    // The twins have equal ids, so the one written report is what shows which node was opened.
    EXPECT_EQ(env.hid->writes(nodes[0].registry_entry_id).size(), 1U);
    EXPECT_TRUE(env.hid->writes(nodes[1].registry_entry_id).empty());

    // The light only by its RawHid route.
    auto light = run_awaitable(open_raw_device_route(backend, DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:litra01"}));
    ASSERT_TRUE(light);
    EXPECT_NE(*light, nullptr);
    // The ids are the light's own, yet a Direct route does not open it: the raw opener gives a
    // null pointer and open_device_route below an empty optional.
    auto light_direct = run_awaitable(open_raw_device_route(backend, DeviceRoute::Direct{0x046D, 0xC900}));
    ASSERT_TRUE(light_direct);
    EXPECT_EQ(*light_direct, nullptr);
    auto light_hidpp = run_awaitable(open_device_route(backend, DeviceRoute::Direct{0x046D, 0xC900}, locks()));
    ASSERT_TRUE(light_hidpp);
    EXPECT_FALSE(light_hidpp->has_value());
}

}  // namespace
}  // namespace quilmet::device
