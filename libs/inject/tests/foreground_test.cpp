/*
 * Checks how the frontmost application, the window under the pointer and the focused window are
 * worked out from simulated system services. Asking for the foreground application, or receiving
 * an activation notice, also updates a shared Safari pid, which is 0 whenever Safari is not in
 * front. The pointer tests feed in window lists and expect a desktop, a window or neither,
 * including when the main thread gives no answer. The focus tests compare a pointer target with
 * the focused window of the frontmost application.
 */
#include "quilmet/inject/foreground.hpp"

#include <gtest/gtest.h>

#include "inject_apps_fixture.hpp"
#include "quilmet/runtime/channel.hpp"

namespace quilmet::inject {
namespace {

using platform::WindowInfo;
using platform::sim::SimActivationInfo;
using test::EDITOR_PID;
using test::SAFARI_PID;

class Foreground : public test::AppsFixture {};

// Follows the shared Safari pid through a direct query, then through activation notices, then
// through applications with incomplete data.
TEST_F(Foreground, SafariRuleFromTheFrontmostAppAndActivations) {
    auto& ws = *apps.applications;
    ws.set_frontmost(SAFARI_PID);
    EXPECT_EQ(current_foreground_app(), (ForegroundApp{"com.apple.Safari", "Safari"}));
    // The query stores the pid as a side effect, and frontmost_app_is_safari_pid below compares
    // against it.
    EXPECT_EQ(FRONTMOST_SAFARI_PID.load(), SAFARI_PID);
    EXPECT_TRUE(frontmost_app_is_safari_pid(SAFARI_PID));
    EXPECT_FALSE(frontmost_app_is_safari_pid(SAFARI_PID + 1));

    std::vector<std::optional<ForegroundApp>> seen;
    const ForegroundAppCallback callback = [&](const std::optional<ForegroundApp>& app) { seen.push_back(app); };
    // The observer captures the callback by reference, and the callback writes to seen.
    const auto token = ws.add_activation_observer(
        [&](platform::NotificationRef n) { on_app_activation_notification(n, callback); });
    ws.activate(EDITOR_PID);
    EXPECT_EQ(FRONTMOST_SAFARI_PID.load(), 0);
    ws.activate(SAFARI_PID);
    EXPECT_EQ(FRONTMOST_SAFARI_PID.load(), SAFARI_PID);
    // A notice whose payload is not a running application counts as no application: the pid drops
    // to 0 and the callback gets nullopt.
    ws.post_activation(SimActivationInfo::NotARunningApp, SAFARI_PID);
    EXPECT_EQ(FRONTMOST_SAFARI_PID.load(), 0);
    ws.post_activation(SimActivationInfo::NoUserInfo);
    // Removed before the result is compared, so the list holds exactly the four notices sent
    // above, in order.
    ws.remove_observer(token);
    EXPECT_EQ(seen, (std::vector<std::optional<ForegroundApp>>{ForegroundApp{"com.example.Editor", "Editor"},
                                                               ForegroundApp{"com.apple.Safari", "Safari"},
                                                               std::nullopt, std::nullopt}));

    // A Safari with a negative pid stores 0; an app with neither bundle id nor path is none.
    ws.add_app({-5, "com.apple.Safari", std::nullopt, "Safari"});
    // The application is still reported as Safari; only the pid is unusable. Storing 0 keeps it
    // from matching a pid later on.
    ws.set_frontmost(-5);
    EXPECT_TRUE(current_foreground_app());
    EXPECT_EQ(FRONTMOST_SAFARI_PID.load(), 0);
    // Without a bundle id the path becomes the id, and without a name the id is shown as the name.
    ws.add_app({12, std::nullopt, "/opt/tools/bin/tool", std::nullopt});
    ws.set_frontmost(12);
    EXPECT_EQ(current_foreground_app(), (ForegroundApp{"/opt/tools/bin/tool", "/opt/tools/bin/tool"}));
    // A name alone is not enough to identify an application.
    ws.add_app({13, std::nullopt, std::nullopt, "Ghost"});
    ws.set_frontmost(13);
    EXPECT_EQ(current_foreground_app(), std::nullopt);
    ws.set_frontmost(std::nullopt);
    // Set by hand so that the query has something to clear when nothing is in front.
    FRONTMOST_SAFARI_PID.store(SAFARI_PID);
    EXPECT_EQ(current_foreground_app(), std::nullopt);
    EXPECT_EQ(FRONTMOST_SAFARI_PID.load(), 0);
    EXPECT_FALSE(frontmost_app_is_safari_pid(SAFARI_PID));
    EXPECT_EQ(ws.live_objects(), 0u);
}

// The exception has to stop inside the notification handler, because the code that delivers
// notices does not expect one.
TEST_F(Foreground, ThrowingActivationCallbackIsCaught) {
    const ForegroundAppCallback callback = [](const std::optional<ForegroundApp>&) { throw std::runtime_error("boom"); };
    apps.applications->add_activation_observer(
        [&](platform::NotificationRef n) { on_app_activation_notification(n, callback); });
    EXPECT_NO_THROW(apps.applications->activate(SAFARI_PID));
    // The pid is updated even though the callback failed, so Safari detection does not depend on
    // it.
    EXPECT_EQ(FRONTMOST_SAFARI_PID.load(), SAFARI_PID);
    EXPECT_EQ(logs.count("foreground-application activation callback panicked", "quilmet_hook::macos::foreground"), 1u);
}

// Quotes inside a value are escaped in both forms. The multi-line form puts one field on each
// line, with a comma after the last one too.
TEST_F(Foreground, DebugForm) {
    const ForegroundApp app{"com.apple.Safari", "Sa\"fari"};
    EXPECT_EQ(fmt::format("{:?}", app), R"(ForegroundApp { id: "com.apple.Safari", display_name: "Sa\"fari" })");
    EXPECT_EQ(fmt::format("{:#?}", app),
              "ForegroundApp {\n    id: \"com.apple.Safari\",\n    display_name: \"Sa\\\"fari\",\n}");
    core::DebugSpec spec;
    spec.debug = true;
    EXPECT_EQ(core::debug_value(std::optional<ForegroundApp>(), spec), "None");
}

// Builds one entry of a window list. An argument of nullopt leaves its key out altogether, which
// is how the cases below model missing data.
WindowInfo window(std::optional<platform::WindowInfoValue> pid, std::optional<platform::WindowInfoValue> layer,
                  std::optional<platform::WindowInfoValue> number) {
    WindowInfo info;
    if (pid) info.emplace(platform::kCGWindowOwnerPID, *pid);
    if (layer) info.emplace(platform::kCGWindowLayer, *layer);
    if (number) info.emplace(platform::kCGWindowNumber, *number);
    return info;
}

// Each case sets the window number under the pointer and the list returned for it, then compares
// the whole answer.
TEST_F(Foreground, WindowUnderThePointerIsClassifiedByLayer) {
    using platform::sim::kSimDesktopIconWindowLevel;
    using platform::sim::kSimDesktopWindowLevel;
    using platform::sim::kSimDockWindowLevel;
    using Value = platform::WindowInfoValue;
    constexpr std::int32_t DOCK_PID = 30, WM_PID = 31;
    apps.applications->add_app({DOCK_PID, "com.apple.dock", std::nullopt, "Dock"});
    apps.applications->add_app({WM_PID, "com.apple.WindowManager", std::nullopt, std::nullopt});
    const ForegroundApp safari{"com.apple.Safari", "Safari"};
    using List = std::optional<std::vector<std::optional<WindowInfo>>>;
    // Wraps a single entry. The outer optional of List models a NULL list, and the inner one an
    // element that is not a dictionary.
    auto one = [](WindowInfo info) { return List{std::vector<std::optional<WindowInfo>>{std::move(info)}}; };
    // The default value is the answer for everything that cannot be classified.
    const auto other = PointerContext{};
    const auto desktop = PointerContext{std::nullopt, pointer::Desktop{}};
    struct Case {
        const char* name;
        std::int64_t at_pointer;
        List list;
        PointerContext expected;
    };
    // The layer decides first. Desktop levels need neither pid nor number. Layer 0 needs a running
    // owner and a window number other than 0, and 0.0 counts as 0 while 0.5 does not. A pid of 1
    // << 40 does not fit 32 bits and is refused rather than cut short. At the dock level, the Dock
    // and the window manager both count as desktop.
    const Case cases[] = {
        {"desktop", 5, one(window(Value{std::int64_t{SAFARI_PID}}, Value{std::int64_t{kSimDesktopWindowLevel}}, Value{std::int64_t{5}})), desktop},
        {"desktop icon", 5, one(window(std::nullopt, Value{std::int64_t{kSimDesktopIconWindowLevel}}, std::nullopt)), desktop},
        {"normal window", 5, one(window(Value{std::int64_t{SAFARI_PID}}, Value{std::int64_t{0}}, Value{std::int64_t{5}})),
         {safari, pointer::Window{SAFARI_PID, 5}}},
        {"floating-point layer", 5, one(window(Value{std::int64_t{SAFARI_PID}}, Value{0.0}, Value{std::int64_t{5}})),
         {safari, pointer::Window{SAFARI_PID, 5}}},
        {"fractional layer", 5, one(window(Value{std::int64_t{SAFARI_PID}}, Value{0.5}, Value{std::int64_t{5}})), other},
        {"normal, no running app", 5, one(window(Value{std::int64_t{999}}, Value{std::int64_t{0}}, Value{std::int64_t{5}})), other},
        {"normal, no pid", 5, one(window(std::nullopt, Value{std::int64_t{0}}, Value{std::int64_t{5}})), other},
        {"normal, negative pid", 5, one(window(Value{std::int64_t{-3}}, Value{std::int64_t{0}}, Value{std::int64_t{5}})), other},
        {"normal, no number", 5, one(window(Value{std::int64_t{SAFARI_PID}}, Value{std::int64_t{0}}, std::nullopt)), other},
        {"normal, number 0", 5, one(window(Value{std::int64_t{SAFARI_PID}}, Value{std::int64_t{0}}, Value{std::int64_t{0}})), other},
        {"dock", 5, one(window(Value{std::int64_t{DOCK_PID}}, Value{std::int64_t{kSimDockWindowLevel}}, Value{std::int64_t{5}})), desktop},
        {"window manager", 5, one(window(Value{std::int64_t{WM_PID}}, Value{std::int64_t{kSimDockWindowLevel}}, Value{std::int64_t{5}})), desktop},
        {"menu bar of an app", 5, one(window(Value{std::int64_t{SAFARI_PID}}, Value{std::int64_t{25}}, Value{std::int64_t{5}})), other},
        {"layer as text", 5, one(window(Value{std::int64_t{SAFARI_PID}}, Value{std::string("0")}, Value{std::int64_t{5}})), other},
        {"no layer", 5, one(window(Value{std::int64_t{SAFARI_PID}}, std::nullopt, Value{std::int64_t{5}})), other},
        {"pid out of range", 5, one(window(Value{std::int64_t{1} << 40}, Value{std::int64_t{0}}, Value{std::int64_t{5}})), other},
        {"NULL list", 5, std::nullopt, other},
        {"empty list", 5, List{std::vector<std::optional<WindowInfo>>{}}, other},
        {"not a dictionary", 5, List{std::vector<std::optional<WindowInfo>>{std::nullopt}}, other},
        {"window number 0", 0, one(window(Value{std::int64_t{SAFARI_PID}}, Value{std::int64_t{0}}, Value{std::int64_t{0}})), other},
        {"window number above u32", std::int64_t{1} << 32, std::nullopt, other},
    };
    for (const auto& c : cases) {
        apps.window_server->set_window_number_at_pointer(c.at_pointer);
        // Lists are keyed by a 32-bit window number. The cases with 0 and with 1 << 32, one above
        // the largest such number, have no list to set.
        if (c.at_pointer > 0 && c.at_pointer <= 0xFFFFFFFF) {
            apps.window_server->set_window_list(static_cast<std::uint32_t>(c.at_pointer), c.list);
        }
        EXPECT_EQ(window_owner_under_cursor(), c.expected) << c.name;
    }
    // The AppKit questions ran on the main thread; the window list was asked for that one window.
    for (const auto& call : apps.window_server->calls().calls()) {
        if (call.name.starts_with("NS")) {
            EXPECT_EQ(call.thread, "main") << call.name;
        }
    }
    // The first case has window 5 under the pointer, and its number is passed on so that only that
    // window is looked up.
    EXPECT_EQ(apps.window_server->calls().calls("CGWindowListCopyWindowInfo").front().args, "option=8 window=5");
    EXPECT_EQ(apps.applications->live_objects(), 0u);
}

// The answer needs the main thread, so the caller must give up after a while instead of hanging.
TEST_F(Foreground, NoAnswerFromTheMainThreadIsOther) {
    apps.window_server->set_window_number_at_pointer(5);
    apps.window_server->set_window(5, SAFARI_PID, 0);
    // With the queue blocked the question cannot run, and the caller falls back to the default
    // answer.
    sim.dispatch->block_main_queue();
    EXPECT_EQ(window_owner_under_cursor(), PointerContext{});
    sim.dispatch->unblock_main_queue();
    // The question that was given up may still be queued. Draining it first lets the next query
    // start from an empty queue.
    sim.dispatch->sim_main_queue()->drain();
    EXPECT_EQ(window_owner_under_cursor().target, PointerTarget(pointer::Window{SAFARI_PID, 5}));

    // On the main thread itself the question is queued behind the caller: it waits out its deadline.
    auto [tx, rx] = runtime::oneshot<PointerContext>();
    // The sender can only be moved, so a shared pointer holds it and keeps the closure copyable.
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    sim.dispatch->sim_main_queue()->async([sender] { (void)std::move(*sender).send(window_owner_under_cursor()); });
    // Waits until the call on the main thread has run out its deadline and sent its fallback
    // answer.
    auto answer = rx.recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, PointerContext{});
    // The nested question is still queued behind the finished call, and has to run while the
    // services exist.
    sim.dispatch->sim_main_queue()->drain();
    EXPECT_TRUE(logs.records().empty());  // a missing answer is not logged
}

// Starts from the state that gives a match: Safari in front, with window 77 focused. Each check
// then spoils one part of it.
class FocusedWindow : public test::AppsFixture {
protected:
    FocusedWindow() {
        auto& ax = *apps.ax;
        const auto app = ax.add_node();
        focused = ax.add_node();
        ax.set_application(SAFARI_PID, app);
        ax.set_attribute(app, "AXFocusedWindow", {platform::sim::SimAxValue::Node{focused}});
        ax.set_window_id(focused, 77);
        apps.applications->set_frontmost(SAFARI_PID);
    }
    platform::sim::SimAxNode focused = 0;
};

// A match needs both the pid and the window number, and the application must be in front before
// and after the window is read.
TEST_F(FocusedWindow, MatchesTheFrontmostAppsFocusedWindow) {
    EXPECT_TRUE(focused_window_of_frontmost_app(pointer::Window{SAFARI_PID, 77}));
    EXPECT_FALSE(focused_window_of_frontmost_app(pointer::Window{SAFARI_PID, 78}));
    EXPECT_FALSE(focused_window_of_frontmost_app(pointer::Window{EDITOR_PID, 77}));  // not frontmost
    // The timeout limits how long an unresponsive application can hold up the caller.
    const auto timeouts = apps.ax->calls().calls("AXUIElementSetMessagingTimeout");
    ASSERT_FALSE(timeouts.empty());
    EXPECT_EQ(timeouts.front().args, "0.1");

    // The frontmost application changes between the first and the last look.
    apps.applications->change_frontmost_after(1, EDITOR_PID);
    // The first look still finds Safari and the next one the editor. The window number read in
    // between would match, but it no longer describes the frontmost application.
    EXPECT_FALSE(focused_window_of_frontmost_app(pointer::Window{SAFARI_PID, 77}));
    apps.applications->set_frontmost(SAFARI_PID);

    // Without the timeout a later request could block for long, so the failure to set it is
    // answered with false.
    apps.ax->calls().fail("AXUIElementSetMessagingTimeout", platform::kAXErrorCannotComplete);
    EXPECT_FALSE(focused_window_of_frontmost_app(pointer::Window{SAFARI_PID, 77}));
    // A window number of 0 must match nothing, not even a target that also carries 0.
    apps.ax->set_window_id(focused, 0);
    EXPECT_FALSE(focused_window_of_frontmost_app(pointer::Window{SAFARI_PID, 0}));
    EXPECT_EQ(apps.ax->live_elements(), 0u);
    EXPECT_EQ(apps.applications->live_objects(), 0u);
}

// Targets other than a window are answered before anything is asked, so all three call logs stay
// empty.
TEST_F(FocusedWindow, NoWindowTargetOrNoPrivateSymbolAnswersFalse) {
    EXPECT_FALSE(focused_window_of_frontmost_app(pointer::Desktop{}));
    EXPECT_FALSE(focused_window_of_frontmost_app(pointer::Other{}));
    EXPECT_TRUE(apps.ax->calls().calls().empty());
    EXPECT_TRUE(apps.applications->calls().calls().empty());
    EXPECT_TRUE(calls.private_calls->calls().calls().empty());

    // The private symbol is the way to get from an accessibility element to its window number, so
    // without it no comparison is possible.
    calls.private_calls->remove_symbol(platform::sim::kApplicationServicesPath, platform::sim::kAxGetWindowSymbol);
    EXPECT_FALSE(focused_window_of_frontmost_app(pointer::Window{SAFARI_PID, 77}));
    // Resolved once: a symbol that comes back later is not looked up again.
    platform::sim::export_ax_get_window(*calls.private_calls);
    EXPECT_FALSE(focused_window_of_frontmost_app(pointer::Window{SAFARI_PID, 77}));
    // Both queries together made one lookup, because the failed result is remembered as well.
    EXPECT_EQ(calls.private_calls->calls().count("dlsym"), 1u);
    // The symbol is resolved first, so its absence ends the query before accessibility is touched.
    EXPECT_TRUE(apps.ax->calls().calls().empty());
}

}  // namespace
}  // namespace quilmet::inject
