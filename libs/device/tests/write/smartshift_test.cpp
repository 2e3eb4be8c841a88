// SmartShift against simulated mice: the match rule, the configured write with its skip and
// retry, the toggle, and the retry that writes the same state again.

#include "quilmet/device/write/smartshift.hpp"

#include "write_fixture.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using core::SmartShiftStatus;
using core::SmartShiftWheelMode;
using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

// Each test attaches a simulated mouse, queues faults on it if needed, and runs one of the
// coroutines below, which open the device and call the SmartShift code. Results are checked by the
// returned value, the exact requests the device received, the log events and the settings left in
// the model. Faults belong to the node currently attached, so they must be queued after the open.
// The clock is manual, so a retry's wait ends only when a test advances it.
constexpr SmartShiftWheelMode kFree = SmartShiftWheelMode::Free;
constexpr SmartShiftWheelMode kRatchet = SmartShiftWheelMode::Ratchet;
// The retry texts also serve as wait conditions. drive_until has no time limit, so a wait that
// depends only on a text nobody logs never ends.
constexpr const char* kWriteRetry = "SmartShift write hit a transient error; retrying once";
constexpr const char* kToggleRetry = "SmartShift toggle hit a transient error; retrying once";

// Auto-disengage 0xFF is Permanent; torque 0 is none.
SmartShiftStatus status(SmartShiftWheelMode mode, std::uint8_t disengage, std::uint8_t torque) {
    SmartShiftStatus s;
    s.mode = mode;
    // The threshold is dereferenced unchecked, so callers must pass a value that create accepts,
    // such as 30 or 31.
    s.auto_disengage = disengage == 0xFF
                           ? core::SmartShiftFeatureMode::permanent()
                           : core::SmartShiftFeatureMode::threshold(*core::SmartShiftThreshold::create(disengage));
    if (torque != 0) s.tunable_torque = core::TunableTorque{torque};
    return s;
}

sim::DeviceSpec mouse(std::uint16_t feature, sim::SmartShiftState state) {
    sim::DeviceSpec d;
    // The order matters: feature indexes on the wire count from 1, so the feature under test has
    // index 2, which the unreachable-device test uses in its fault key.
    d.features = {{sim::feature::kHiResWheel, 0, 0}, {feature, 0, 0}};
    d.settings.smartshift = state;
    return d;
}

// The target is taken by value so that the coroutine frame owns it while the operation is
// suspended; the opened device lives in the same frame and outlasts the retry wait.
asio::awaitable<WriteResult<core::hid::SmartShiftMode>> toggle(ResolvedDevice target) {
    auto device = co_await open_write_device(target.channel, target.device_index);
    if (!device) co_return err(std::move(device).error());
    co_return co_await toggle_smartshift_with_retry(*device, target.device_index);
}

asio::awaitable<WriteResult<void>> apply(ResolvedDevice target, SmartShiftStatus wanted) {
    auto device = co_await open_write_device(target.channel, target.device_index);
    if (!device) co_return err(std::move(device).error());
    co_return co_await apply_smartshift_config(*device, target.device_index, wanted);
}

// Resolves and reads in two separate steps, so a case can fail either because no SmartShift
// feature exists or because the reply does not decode.
asio::awaitable<WriteResult<SmartShiftStatus>> read(ResolvedDevice target) {
    auto device = co_await open_write_device(target.channel, target.device_index);
    if (!device) co_return err(std::move(device).error());
    auto feature = co_await resolve_smartshift_feature(*device);
    if (!feature) co_return err(std::move(feature).error());
    co_return co_await read_smartshift_state(*feature);
}

TEST(SmartShiftRules, MatchAndTransientErrors) {
    // Each row gives the device's state first and the target second. The order counts because
    // torque is not symmetric: a target without torque accepts 50, but a device without torque
    // fails a target of 50.
    const std::vector<std::tuple<const char*, SmartShiftStatus, SmartShiftStatus, bool>> matches = {
        {"a target without torque takes any", status(kRatchet, 30, 50), status(kRatchet, 30, 0), true},
        {"Permanent against 0xFF", status(kRatchet, 0xFF, 50), status(kRatchet, 0xFF, 50), true},
        {"threshold against Permanent", status(kRatchet, 0xFF, 50), status(kRatchet, 30, 50), false},
        {"Permanent against a threshold", status(kRatchet, 30, 50), status(kRatchet, 0xFF, 50), false},
        {"other threshold", status(kRatchet, 31, 50), status(kRatchet, 30, 50), false},
        {"other mode", status(kFree, 30, 50), status(kRatchet, 30, 50), false},
        {"a target torque the device lacks", status(kRatchet, 30, 0), status(kRatchet, 30, 50), false},
        {"other torque", status(kRatchet, 30, 40), status(kRatchet, 30, 50), false},
    };
    for (const auto& [what, device, target, want] : matches) EXPECT_EQ(smartshift_matches(device, target), want) << what;

    using Code = core::FeatureErrorCode;
    const auto feature = [](Code code) { return CoreError(CoreError::HidppFeature{core::HidppOperation::WriteSmartShift, 0x2111, code}); };
    EXPECT_TRUE(is_transient(CoreError::UnsupportedResponse{core::HidppOperation::WriteSmartShift, 0x2111}));
    // Of the feature error codes, these three allow a retry; the next line pins codes that must
    // fail at once.
    for (auto code : {Code::InvalidArgument, Code::HwError, Code::Busy}) EXPECT_TRUE(is_transient(feature(code)));
    for (auto code : {Code::OutOfRange, Code::Unsupported, Code::Unknown}) EXPECT_FALSE(is_transient(feature(code)));
    EXPECT_FALSE(is_transient(CoreError::Hidpp{"Timeout"}));
    EXPECT_FALSE(is_transient(CoreError::DeviceUnreachable{2}));
}

class SmartShiftWrite : public WriteFixture {};

TEST_F(SmartShiftWrite, ReadsDecodeAsTheDeviceReports) {
    struct Case {
        std::uint16_t feature;
        sim::SmartShiftState state;
        std::string want;  // the status's debug form, or the error's display text
    };
    // A state starts with the mode (1 Free, 2 Ratchet) and the auto-disengage value. The 0x2110
    // rows show that its reads carry no torque even when the simulated state holds 50, and that a
    // disengage value of 0 is refused; the last row refuses mode 3.
    const std::vector<Case> cases = {
        {sim::feature::kSmartShiftWheelEnhanced, {1, 30, 30, 50, 50},
         "SmartShiftStatus { mode: Free, auto_disengage: Threshold(SmartShiftThreshold(30)), tunable_torque: "
         "Some(TunableTorque(50)) }"},
        {sim::feature::kSmartShiftWheelEnhanced, {2, 0xFF, 0xFF, 0, 0},
         "SmartShiftStatus { mode: Ratchet, auto_disengage: Permanent, tunable_torque: None }"},
        {sim::feature::kSmartShiftWheel, {2, 30, 30, 50, 50},
         "SmartShiftStatus { mode: Ratchet, auto_disengage: Threshold(SmartShiftThreshold(30)), tunable_torque: None }"},
        {sim::feature::kSmartShiftWheel, {1, 0, 0, 0, 0}, "HID++ unsupported response during ReadSmartShift for feature 0x2110"},
        {sim::feature::kSmartShiftWheelEnhanced, {3, 30, 30, 0, 0},
         "HID++ unsupported response during ReadSmartShift for feature 0x2111"},
    };
    for (const auto& c : cases) {
        // Opening again attaches a new node, so no requests or settings carry over between cases.
        open_direct(mouse(c.feature, c.state));
        auto out = run(read(target()));
        EXPECT_EQ(out ? fmt::format("{:?}", *out) : text(out.error()), c.want);
    }
    // This mouse lists only the wheel feature, so both SmartShift lookups miss and the error names
    // the one tried last.
    open_direct(mouse(sim::feature::kHiResWheel, {}));
    auto neither = run(read(target()));
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error(), CoreError(CoreError::FeatureUnsupported{0x2110}));
    EXPECT_EQ(count_calls("0000.0 21 1"), 2u);  // 0x2111, then 0x2110
}

TEST_F(SmartShiftWrite, AMatchingDeviceIsOnlyRead) {
    open_direct(mouse(sim::feature::kSmartShiftWheelEnhanced, {2, 30, 30, 50, 50}));
    // Torque 0 leaves the target without a torque, so the device's 50 does not count as a
    // difference and no function 2 call, the write, follows the read.
    ASSERT_TRUE(run(apply(target(), status(kRatchet, 30, 0))));
    EXPECT_EQ(calls(), (Calls{"0000.1 00 00 00", "0000.0 21 11 00", "2111.1 00 00 00"}));
    EXPECT_EQ(logs.count("SmartShift already matches config; skipping write", "quilmet_device::write::smartshift"), 1u);
}

TEST_F(SmartShiftWrite, ABusyWriteIsRetriedOnceAfter50ms) {
    open_direct(mouse(sim::feature::kSmartShiftWheelEnhanced, {2, 30, 30, 50, 50}));
    // With the default count of 0 the fault hits both the first write and its retry; the next test
    // passes 1 so that the retry succeeds.
    add_fault(sim::feature::kSmartShiftWheelEnhanced, 2, sim::SettingFault::Busy);
    auto done = quilmet::testing::spawn(ctx, apply(target(), status(kFree, 0xFF, 40)));
    // Waits for the sleeper as well as the log line, because advancing the clock before the wait
    // is registered could leave the operation asleep.
    drive_until([&] { return logs.contains(kWriteRetry) && clock.sleeper_count() >= 1; });
    const auto before = node->requests().size();
    clock.advance(49ms);
    // A context that ran out of work stays stopped, and poll would then run nothing, making the
    // check below pass without testing anything.
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(node->requests().size(), before);
    // Completes 49 + 1 = 50 ms, the moment the retry becomes due.
    clock.advance(1ms);
    drive_until([&] { return done.ready(); });
    auto out = done.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(text(out.error()), "HID++ feature error during WriteSmartShift for feature 0x2111: Busy");
    // No second read before the retry.
    EXPECT_EQ(feature_calls(), (Calls{"2111.1 00 00 00", "2111.2 01 FF 28", "2111.2 01 FF 28"}));
    // The feature lookup is repeated for the retry even though the state read is not.
    EXPECT_EQ(count_calls("0000.0 21 11"), 2u);
    // The log field prints the feature id in decimal: 0x2111 is 8465.
    EXPECT_EQ(*logs.find(kWriteRetry)[0].field("error"),
              "HidppFeature { operation: WriteSmartShift, feature_hex: 8465, kind: Busy }");
}

TEST_F(SmartShiftWrite, ATransientWriteErrorThatClearsIsWritten) {
    open_direct(mouse(sim::feature::kSmartShiftWheelEnhanced, {2, 30, 30, 50, 50}));
    add_fault(sim::feature::kSmartShiftWheelEnhanced, 2, sim::SettingFault::HardwareError, 1);
    // The four requests are the one made on opening, the feature lookup, the state read and the
    // failed write.
    ASSERT_TRUE(run_past(apply(target(), status(kFree, 0xFF, 40)), 4, 50ms, kWriteRetry));
    EXPECT_EQ(logs.count("wrote SmartShift config"), 1u);
    with_model([](sim::DeviceModel& m) {
        EXPECT_EQ(m.spec().settings.smartshift.mode, 1);
        EXPECT_EQ(m.spec().settings.smartshift.auto_disengage, 0xFF);
        EXPECT_EQ(m.spec().settings.smartshift.torque, 40);
    });
}

// A receiver that cannot reach its paired device refuses with its own HID++ 1.0 code: the write
// fails as the device not answering and is not retried (8 must not read as HID++ 2.0 Busy, 9
// not as Unsupported).
TEST_F(SmartShiftWrite, AnUnreachableDeviceIsNotRetried) {
    for (std::uint8_t code : {sim::kErrUnknownDevice, sim::kErrResourceError}) {
        SCOPED_TRACE(int{code});
        open_paired(mouse(sim::feature::kSmartShiftWheelEnhanced, {2, 30, 30, 50, 50}));
        // The key names the slot, then feature index 2 and function 2, so the open, lookup and
        // read still succeed and only the write is refused.
        node->add_fault(
            {.key = sim::RequestKey::feature(kSlot, 2, 2), .error_code = code, .v10_error = true});
        logs.clear();
        auto done = quilmet::testing::spawn(ctx, apply(target(), status(kFree, 0xFF, 40)));
        // Also stops on the retry log: a wrongly retried write would sleep on the clock nobody
        // advances, and this turns a hang into a failed check.
        drive_until([&] { return done.ready() || logs.contains(kWriteRetry); });
        EXPECT_FALSE(logs.contains(kWriteRetry));
        ASSERT_TRUE(done.ready());
        auto out = done.get();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), CoreError(CoreError::Hidpp{"NoResponse"}));
        EXPECT_EQ(feature_calls(), (Calls{"2111.1 00 00 00", "2111.2 01 FF 28"}));
    }
}

TEST_F(SmartShiftWrite, ToggleFlipsTheModeAndWritesTheRestBack) {
    struct Case {
        const char* name;
        std::optional<std::pair<std::uint8_t, sim::SettingFault>> fault;  // function, once
        Calls feature_calls;
    };
    const std::vector<Case> cases = {
        {"plain", std::nullopt, {"2111.1 00 00 00", "2111.2 02 1E 32"}},
        // The device took the write and answered it badly: the retry writes the same state,
        // it does not flip back what the device now reports.
        {"applied, then answered badly", std::pair{std::uint8_t{2}, sim::SettingFault::AppliedUndecodable},
         {"2111.1 00 00 00", "2111.2 02 1E 32", "2111.2 02 1E 32"}},
        {"busy write", std::pair{std::uint8_t{2}, sim::SettingFault::Busy},
         {"2111.1 00 00 00", "2111.2 02 1E 32", "2111.2 02 1E 32"}},
        // Nothing written yet: the retry is the whole toggle.
        {"undecodable read", std::pair{std::uint8_t{1}, sim::SettingFault::Undecodable},
         {"2111.1 00 00 00", "2111.1 00 00 00", "2111.2 02 1E 32"}},
    };
    for (const auto& c : cases) {
        // Starting from Free, 30 and 50, the toggle must send 02 1E 32: Ratchet, then 30 and 50
        // unchanged in hex.
        open_direct(mouse(sim::feature::kSmartShiftWheelEnhanced, {1, 30, 30, 50, 50}));
        if (c.fault) add_fault(sim::feature::kSmartShiftWheelEnhanced, c.fault->first, c.fault->second, 1);
        logs.clear();
        // The failing request differs by case, so a count of 1 is only a floor and the log event
        // decides when to advance the clock. The plain case logs no retry and would never leave
        // run_past.
        auto out = c.fault ? run_past(toggle(target()), 1, 50ms, kToggleRetry) : run(toggle(target()));
        ASSERT_TRUE(out) << c.name << ": " << text(out.error());
        // For the write that was applied but answered badly, a retry that read the mode again
        // would find Ratchet and flip it back to Free.
        EXPECT_EQ(*out, core::hid::SmartShiftMode::Ratchet) << c.name;
        EXPECT_EQ(feature_calls(), c.feature_calls) << c.name;
        with_model([&](sim::DeviceModel& m) { EXPECT_EQ(m.spec().settings.smartshift.mode, 2) << c.name; });
        auto written = logs.find("wrote SmartShift mode", "quilmet_device::write::smartshift");
        // One success line is expected even when two writes were sent.
        ASSERT_EQ(written.size(), 1u) << c.name;
        EXPECT_EQ(*written[0].field("next"), "Ratchet");
        // A directly attached device is addressed as 0xFF, logged as 255.
        EXPECT_EQ(*written[0].field("index"), "255");
    }
}

}  // namespace
}  // namespace quilmet::device::write::test
