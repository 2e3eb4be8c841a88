// Dock notifications, symbolic hot keys and the private-symbol loader over the stand-in services.
#include <gtest/gtest.h>

#include "quilmet/inject/dock.hpp"
#include "quilmet/inject/private_symbols.hpp"
#include "quilmet/inject/symbolic_hotkey.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/platform/sim/private_calls.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::inject {
namespace {

using platform::sim::kApplicationServicesPath;
using platform::sim::SimHotKey;

constexpr std::uint16_t kVk4 = 21;
constexpr std::uint32_t kCommandShift = 0x120000;
// Bits outside the device-independent modifiers and the non-coalesced bit.
constexpr std::uint32_t kNoise = 0x0000000A;
// Number of the event field that expect_chord requires to be absent from every posted event.
constexpr std::uint32_t kSourceUserData = 42;

// Runs the code against simulated frameworks, with input events and log records captured. The two
// cells keep what was loaded beyond a single call, so they are emptied around each test; otherwise
// a test that removes a framework or symbol would see an earlier result.
class PrivateCallsTest : public ::testing::Test {
protected:
    PrivateCallsTest() {
        application_services_cell().reset_for_tests();
        skylight_cell().reset_for_tests();
    }
    // The body runs before the members are destroyed, so the cells are emptied while the simulated
    // services are still in place.
    ~PrivateCallsTest() override {
        application_services_cell().reset_for_tests();
        skylight_cell().reset_for_tests();
    }

    platform::sim::SimPrivateCalls& calls() { return *sim_calls.private_calls; }

    platform::sim::ScopedSimInput sim_input;
    platform::sim::ScopedSimPrivateCalls sim_calls;
    testing::LogCapture logs;
};

// Four actions share one dlopen, because the opened framework stays in its cell. The object counts
// show that each name created for a call was released, and released correctly.
TEST_F(PrivateCallsTest, EachDockActionSendsItsNotificationAndReleasesTheName) {
    for (auto name : {DOCK_MISSION_CONTROL, DOCK_APP_EXPOSE, DOCK_SHOW_DESKTOP, DOCK_LAUNCHPAD}) {
        send_dock_notification(name);
    }
    EXPECT_EQ(calls().dock_notifications(),
              (std::vector<std::string>{"com.apple.expose.awake", "com.apple.expose.front.awake",
                                        "com.apple.showdesktop.awake", "com.apple.launchpad.toggle"}));
    EXPECT_EQ(sim_calls.core_foundation->live_objects(), 0U);
    EXPECT_EQ(sim_calls.core_foundation->misuses(), 0U);
    EXPECT_EQ(calls().calls().count("dlopen"), 1U);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(PrivateCallsTest, TheDockRejectingANotificationIsLoggedWithNameAndResult) {
    // The call itself is reached and answers with an error, unlike the tests below where it cannot
    // be found.
    calls().set_dock_result(-25);
    send_dock_notification(DOCK_LAUNCHPAD);
    auto records = logs.find("CoreDockSendNotification failed", "quilmet_inject::inject::macos::dock");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(*records[0].field("notification"), "com.apple.launchpad.toggle");
    EXPECT_EQ(*records[0].field("err"), "-25");
    EXPECT_EQ(sim_calls.core_foundation->live_objects(), 0U);
}

TEST_F(PrivateCallsTest, AMissingFrameworkWarnsOnEveryActionAndIsOpenedOnce) {
    calls().remove_framework(kApplicationServicesPath);
    // Two rounds of two actions make four attempts, hence four framework warnings. Both kinds of
    // action share one cell, and a failed open is remembered, so there is still just one dlopen.
    for (int i = 0; i < 2; ++i) {
        send_dock_notification(DOCK_MISSION_CONTROL);
        press_symbolic_hotkey(HOTKEY_SCREENSHOT);
    }
    EXPECT_EQ(calls().calls().count("dlopen"), 1U);
    EXPECT_EQ(logs.count("private macOS framework unavailable", "quilmet_inject::inject::macos::app_services"), 4U);
    EXPECT_EQ(*logs.find("private macOS framework unavailable")[0].field("framework"), kApplicationServicesPath);
    // Each action adds its own warning to the one from the loader, so the log tells which feature
    // was lost as well as why.
    EXPECT_EQ(logs.count("CoreDockSendNotification unavailable", "quilmet_inject::inject::macos::dock"), 2U);
    EXPECT_EQ(logs.count("CGS symbolic hotkey API unavailable", "quilmet_inject::inject::macos::symbolic_hotkey"),
              2U);
    EXPECT_TRUE(sim_input.events->posted().empty());
    EXPECT_TRUE(calls().dock_notifications().empty());
}

TEST_F(PrivateCallsTest, AMissingSymbolNamesItAndStopsTheAction) {
    // The lookups run in order and stop at the first missing one.
    calls().remove_symbol(kApplicationServicesPath, "CGSIsSymbolicHotKeyEnabled");
    // The key has a value and is switched off, a state in which the press would normally go ahead,
    // so only the missing symbol can stop it.
    calls().set_hotkey(HOTKEY_SCREENSHOT, {0, kVk4, kCommandShift, false});
    press_symbolic_hotkey(HOTKEY_SCREENSHOT);
    auto missing = logs.find("private macOS symbol unavailable");
    ASSERT_EQ(missing.size(), 1U);
    EXPECT_EQ(*missing[0].field("symbol"), "CGSIsSymbolicHotKeyEnabled");
    EXPECT_EQ(*logs.find("CGS symbolic hotkey API unavailable")[0].field("hotkey"), "28");
    // The first lookup succeeds and the second is the removed symbol; a third is never made. No
    // function is called until the lookups have succeeded, so the value is not read either.
    EXPECT_EQ(calls().calls().count("dlsym"), 2U);
    EXPECT_EQ(calls().calls().count("CGSGetSymbolicHotKeyValue"), 0U);
    EXPECT_TRUE(sim_input.events->posted().empty());
}

// The chord: down then up at the session tap, unmarked, with the masked flags.
void expect_chord(const std::vector<platform::sim::PostedEvent>& posted) {
    // Fatal, because the loop below indexes both events.
    ASSERT_EQ(posted.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& event = posted[i].event;
        EXPECT_EQ(posted[i].location, platform::kCGSessionEventTap);
        EXPECT_EQ(event.key_code, kVk4);
        EXPECT_EQ(event.key_down, i == 0);
        EXPECT_EQ(event.source_state, platform::kCGEventSourceStateHIDSystemState);
        EXPECT_EQ(event.flags, kCommandShift);
        EXPECT_FALSE(event.integer_fields.contains(kSourceUserData));
    }
}

TEST_F(PrivateCallsTest, ASwitchedOffHotKeyIsEnabledForThePressOnly) {
    // The noise bits are part of the stored value but must be gone from the posted flags, which
    // expect_chord compares with kCommandShift alone.
    calls().set_hotkey(HOTKEY_SCREENSHOT, {'4', kVk4, kCommandShift | kNoise, false});
    press_symbolic_hotkey(HOTKEY_SCREENSHOT);
    expect_chord(sim_input.events->posted());
    // On before the press and off after it, so the user's setting ends as it was.
    EXPECT_EQ(calls().hotkey_enable_history(HOTKEY_SCREENSHOT), (std::vector<bool>{true, false}));
    EXPECT_FALSE(calls().hotkey_enabled(HOTKEY_SCREENSHOT));
    EXPECT_TRUE(logs.records().empty());
}

// A key that is already on needs no restoring. The empty history matters: a disable call after the
// press would switch off a key the user had enabled.
TEST_F(PrivateCallsTest, AnEnabledHotKeyIsPressedWithoutTouchingItsState) {
    calls().set_hotkey(HOTKEY_CAPTURE_REGION, {'4', kVk4, kCommandShift, true});
    press_symbolic_hotkey(HOTKEY_CAPTURE_REGION);
    expect_chord(sim_input.events->posted());
    EXPECT_TRUE(calls().hotkey_enable_history(HOTKEY_CAPTURE_REGION).empty());
    EXPECT_TRUE(calls().hotkey_enabled(HOTKEY_CAPTURE_REGION));
}

TEST_F(PrivateCallsTest, EnablingFailsButTheChordIsPostedAndTheKeyEndsOff) {
    calls().set_hotkey(HOTKEY_SCREENSHOT, {'3', kVk4, kCommandShift, false});
    // The failure is logged, but the press goes ahead anyway and both events are still expected.
    calls().calls().fail("CGSSetSymbolicHotKeyEnabled", 1001);
    press_symbolic_hotkey(HOTKEY_SCREENSHOT);
    auto records = logs.find("CGSSetSymbolicHotKeyEnabled(true) failed");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(*records[0].field("err"), "1001");
    expect_chord(sim_input.events->posted());
    // The history lists requests, including the one that failed. The disabling request follows
    // even though enabling reported an error, so the key cannot be left on.
    EXPECT_EQ(calls().hotkey_enable_history(HOTKEY_SCREENSHOT), (std::vector<bool>{true, false}));
    EXPECT_FALSE(calls().hotkey_enabled(HOTKEY_SCREENSHOT));
}

// Both failures in the table strike once the key has been enabled, so leaving early must still
// switch it off again.
TEST_F(PrivateCallsTest, FailuresAfterTheLookupAreLoggedAndTheKeyIsStillRestored) {
    struct Case {
        const char* failing_call;
        const char* warning;
        // Number of events expected; 0 in both cases, since a chord is not sent when its source or
        // its first event cannot be made.
        std::size_t posted;
    };
    for (const auto& c : {Case{"CGEventSourceCreate", "CGEventSource::new failed for symbolic hotkey", 0},
                          Case{"CGEventCreateKeyboardEvent", "CGEvent::new_keyboard_event(down) failed", 0}}) {
        SCOPED_TRACE(c.failing_call);
        logs.clear();
        // The services are shared by the cases, so events and the key's state are put back before
        // each one.
        sim_input.events->clear_posted();
        calls().set_hotkey(HOTKEY_SCREENSHOT, {'3', kVk4, kCommandShift, false});
        sim_input.events->calls().fail(c.failing_call, 1);
        press_symbolic_hotkey(HOTKEY_SCREENSHOT);
        EXPECT_TRUE(logs.contains(c.warning));
        EXPECT_EQ(sim_input.events->posted().size(), c.posted);
        EXPECT_FALSE(calls().hotkey_enabled(HOTKEY_SCREENSHOT));
    }
    // The value cannot be read: nothing is enabled or pressed.
    logs.clear();
    // Reading the value comes before enabling, so this failure leaves nothing to undo.
    calls().calls().fail("CGSGetSymbolicHotKeyValue", 7);
    press_symbolic_hotkey(HOTKEY_SCREENSHOT);
    auto records = logs.find("CGSGetSymbolicHotKeyValue failed");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(*records[0].field("err"), "7");
    EXPECT_EQ(sim_input.events->posted().size(), 0U);
}

// Uses the guard directly, because the press itself offers no way to throw between enabling and
// restoring. The key starts enabled, so it is the guard's call that shows up in the history.
TEST_F(PrivateCallsTest, TheRestoreGuardDisablesTheKeyWhenUnwinding) {
    calls().set_hotkey(HOTKEY_SCREENSHOT, {'3', kVk4, kCommandShift, true});
    calls().calls().fail("CGSSetSymbolicHotKeyEnabled", 5);
    // Gets the function through the same loader and cell as the real code, so the guard calls the
    // simulated function.
    auto set_enabled = load_private_function<platform::CGSSetSymbolicHotKeyEnabledFn>(
        APPLICATION_SERVICES_FRAMEWORK, application_services_cell(), "CGSSetSymbolicHotKeyEnabled");
    ASSERT_NE(set_enabled, nullptr);
    try {
        // Its destructor runs while the exception unwinds, before the handler is entered.
        HotKeyRestoreGuard guard(set_enabled, HOTKEY_SCREENSHOT);
        throw std::runtime_error("press failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(calls().hotkey_enable_history(HOTKEY_SCREENSHOT), (std::vector<bool>{false}));
    // Restoring can fail too, and the destructor only logs it. An exception leaving a destructor
    // during unwinding would end the process.
    auto records = logs.find("CGSSetSymbolicHotKeyEnabled(false) failed");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(*records[0].field("err"), "5");
}

}  // namespace
}  // namespace quilmet::inject
