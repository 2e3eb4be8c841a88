// The write frame: the device open, the feature lookup and its cache, and abandonment.

#include "quilmet/device/write/frame.hpp"

#include "quilmet/hidpp/deadline.hpp"
#include "write_fixture.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using namespace std::chrono_literals;

// Checks how a write opens a device and looks up its features, by the exact HID++ calls a
// simulated mouse receives and the errors a caller gets back. Each test opens a simulated device
// and runs resolve_times, which opens the write device, resolves one feature a given number of
// times and returns the count of cached handles or the first error. Faults are added after the
// simulated device is opened, so they act on the requests that resolve_times sends.
sim::DeviceSpec mouse() {
    sim::DeviceSpec d;
    d.features = {{sim::feature::kHiResWheel, 0, 0}, {sim::feature::kAdjustableDpi, 0, 0}};
    return d;
}

// Opens the device and resolves F `times` times; the number of handles then cached.
template <class F>
asio::awaitable<WriteResult<std::size_t>> resolve_times(ResolvedDevice target, int times) {
    auto device = co_await open_write_device(target.channel, target.device_index);
    if (!device) co_return err(std::move(device).error());
    for (int i = 0; i < times; ++i) {
        auto handle = co_await resolve_feature<F>(*device);
        if (!handle) co_return err(std::move(handle).error());
    }
    co_return device->cached_handle_count();
}

class WriteFrame : public WriteFixture {};

TEST_F(WriteFrame, ResolvingAsksTheDeviceEveryTimeAndKeepsOneHandle) {
    open_direct(mouse());
    auto cached = run(resolve_times<hidpp::feature::AdjustableDpi>(target(), 2));
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, 2u);  // the root and one AdjustableDpi
    // One probe, as the device is opened once, then a root lookup for each of the two resolves: a
    // cached handle does not spare the request, and the second answer adds no second handle.
    EXPECT_EQ(calls(), (std::vector<std::string>{"0000.1 00 00 00", "0000.0 22 01 00", "0000.0 22 01 00"}));
}

TEST_F(WriteFrame, AnAbsentOrFailedLookupNamesTheFeatureAskedFor) {
    open_direct(mouse());
    auto absent = run(resolve_times<hidpp::feature::HapticFeedback>(target(), 1));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), CoreError(CoreError::FeatureUnsupported{0x19B0}));
    EXPECT_EQ(text(absent.error()), "device does not expose HID++ feature 0x19b0");
    // Nothing but the probe and the lookup: no request reached a feature.
    EXPECT_TRUE(feature_calls().empty());

    node->add_fault({.key = sim::RequestKey::feature(0xFF, 0, 0), .times = 1, .error_code = sim::kErrBusy});
    auto failed = run(resolve_times<hidpp::feature::HiResWheel>(target(), 1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(text(failed.error()), "HID++ feature error during ResolveFeature for feature 0x2121: Busy");
}

TEST_F(WriteFrame, AnUnansweredProbeIsAnUnreachableDeviceAtItsIndex) {
    open_direct(mouse());
    // The key names function 1 at root index 0, which is the probe, so the open itself fails and
    // resolve_times returns before its loop.
    node->add_fault({.key = sim::RequestKey::feature(0xFF, 0, 1), .drop = true});
    auto direct = run_past(resolve_times<hidpp::feature::HiResWheel>(target(), 1), 1, hidpp::kRequestTimeout);
    ASSERT_FALSE(direct);
    EXPECT_EQ(text(direct.error()), "device at index 0xff did not respond to HID++");

    open_paired(mouse(), /*online=*/false);
    auto slot = run(resolve_times<hidpp::feature::HiResWheel>(target(), 1));
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error(), CoreError(CoreError::DeviceUnreachable{kSlot}));
    EXPECT_EQ(text(slot.error()), "device at index 0x02 did not respond to HID++");
}

TEST_F(WriteFrame, AbandoningWithdrawsTheRequestInFlight) {
    open_direct(mouse());
    // Dropping function 0 lets the probe through and leaves the lookup waiting when the one-second
    // deadline falls. Its entry must leave in_flight with the abandoned coroutine, or the table
    // would keep a request that nobody awaits.
    node->add_fault({.key = sim::RequestKey::feature(0xFF, 0, 0), .drop = true});
    auto bounded = hidpp::with_deadline_write_first(clock, clock.now() + 1s,
                                                    resolve_times<hidpp::feature::HiResWheel>(target(), 1));
    auto out = run_past(std::move(bounded), 2, 1s);
    EXPECT_FALSE(out.has_value());
    EXPECT_TRUE(channel->pending_table()->lock_table()->in_flight.empty());
    EXPECT_EQ(drops->dropped, 1);
}

}  // namespace
}  // namespace quilmet::device::write::test
