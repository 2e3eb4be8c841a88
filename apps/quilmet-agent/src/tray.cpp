/*
 * Shows the agent's menu-bar item and runs the AppKit loop. run_appkit_loop sets up session
 * observers, the hidden shortcut menu, the optional status item and power events, then blocks
 * until the loop ends and requests shutdown. Menu clicks arrive as selector strings in
 * QuilmetAgentMenuTarget::perform, which opens a companion URL or passes a quit to the shutdown
 * code. The installed item and its target sit in a thread-local slot; icon and menu changes are
 * posted to the main queue and do nothing if that slot is empty.
 */
#include "quilmet/agent/tray.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "quilmet/agent/shutdown.hpp"
#include "quilmet/catalog/translate.hpp"
#include "quilmet/catalog/ui_language.hpp"
#include "quilmet/core/binding/shortcut.hpp"
#include "quilmet/inject/commands.hpp"
#include "quilmet/inject/menu_shortcut.hpp"
#include "quilmet/platform/dispatch.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/power.hpp"
#include "quilmet/platform/workspace.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/panic.hpp"

namespace quilmet::agent::tray {

// Declared without a bound, so sizeof cannot give the length; the size constants travel with the
// arrays.
extern const std::uint8_t quilmet_icon_png[];
extern const std::size_t quilmet_icon_png_size;
extern const std::uint8_t prism_icon_png[];
extern const std::size_t prism_icon_png_size;

namespace {

std::shared_ptr<platform::AppKit> appkit() {
    return platform::Installed<platform::AppKit>::get();
}

// Without an installed dispatch the answer is false, so the queue jobs back out instead of
// touching AppKit.
bool on_main_thread() {
    auto dispatch = platform::Installed<platform::Dispatch>::get();
    return dispatch && dispatch->is_main_thread();
}

// The catalog's text in the current interface language, else the key itself.
std::string title_for(std::string_view key) {
    auto locale = catalog::current_ui_locale();
    if (auto text = catalog::translate(*locale, key)) return std::string(*text);
    return std::string(key);
}

// The key is looked up in the catalog when a menu is built. The action must match a selector in
// menu_target_class and a branch in QuilmetAgentMenuTarget::perform, which ignores a selector it
// does not know.
struct MenuRow {
    std::string_view key;  // empty: a separator
    std::string_view action;
    std::string_view key_equivalent;
};

constexpr std::array<MenuRow, 7> kMenuRows = {{
    {"app.show_main_window", "openQuilmet:", "m"},
    {{}, {}, {}},
    {"app.settings_dialog", "openSettings:", ","},
    {"about.about_quilmet", "openAbout:", ""},
    {"updates.check_for_updates_dialog", "checkForUpdates:", "u"},
    {{}, {}, {}},
    {"app.quit_quilmet", "quitQuilmet:", "q"},
}};

// The injector presses these built-in chords as menu commands of the frontmost application.
constexpr std::array<std::string_view, 2> kShortcutTexts = {"Cmd+[", "Cmd+]"};

}  // namespace

std::string_view companion_url_path_text(CompanionUrlPath path) {
    switch (path) {
        case CompanionUrlPath::Show:
            return "show";
        case CompanionUrlPath::OpenSettings:
            return "open-settings";
        case CompanionUrlPath::OpenAbout:
            return "open-about";
        case CompanionUrlPath::CheckForUpdates:
            return "check-for-updates";
        case CompanionUrlPath::Quit:
            return "quit";
    }
    // Reached only by a value outside the enum, which then acts like Show.
    return "show";
}

std::string companion_url(CompanionUrlPath path) {
    return fmt::format("quilmet://{}", companion_url_path_text(path));
}

// A failure is only logged; the menu action has no result to return.
void open_companion_url(CompanionUrlPath path) {
    const auto url = companion_url(path);
    auto opened = inject::open_with_system(url);
    if (opened) {
        log::info(kTrayTarget, "menu-bar — opening URL", {{"url", url}});
    } else {
        log::warn(kTrayTarget, "could not open URL from menu bar", {{"error", opened.error()}, {"url", url}});
    }
}

// --- target classes

void register_target_class(const TargetClass& target_class) {
    // One set for the whole process, guarded because registration may come from different threads.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> names;
    std::lock_guard lock(mutex);
    // A name can be registered once. A second attempt is logged as a panic and aborts the process,
    // so registration must stay behind the static locals below.
    if (!names.insert(target_class.name).second) {
        const auto where = runtime::SourceLocation::current();
        log::panicked(runtime::PanicInfo{
            runtime::PanicLocation{where.file, where.line, where.column},
            fmt::format("could not create the class {}: a class of that name exists", target_class.name)});
        std::abort();
    }
}

const TargetClass& menu_target_class() {
    // The language runs this initialiser once, even when threads race to the first call. Later
    // targets reuse the result and so do not trip the duplicate-name abort.
    static const TargetClass registered = [] {
        TargetClass c{"QuilmetAgentMenuTarget",
                      {"openQuilmet:", "openSettings:", "openAbout:", "checkForUpdates:", "quitQuilmet:"}};
        register_target_class(c);
        return c;
    }();
    return registered;
}

const TargetClass& session_target_class() {
    static const TargetClass registered = [] {
        TargetClass c{"QuilmetAgentWorkspaceSessionTarget",
                      {"dealloc", "workspaceSessionDidResignActive:", "workspaceSessionDidBecomeActive:"}};
        register_target_class(c);
        return c;
    }();
    return registered;
}

// Makes sure the class is registered before the first target exists; for later targets this is
// just a lookup.
QuilmetAgentMenuTarget::QuilmetAgentMenuTarget() {
    (void)menu_target_class();
}

void QuilmetAgentMenuTarget::openQuilmet(platform::MenuItemRef) {
    open_companion_url(CompanionUrlPath::Show);
}
void QuilmetAgentMenuTarget::openSettings(platform::MenuItemRef) {
    open_companion_url(CompanionUrlPath::OpenSettings);
}
void QuilmetAgentMenuTarget::openAbout(platform::MenuItemRef) {
    open_companion_url(CompanionUrlPath::OpenAbout);
}
void QuilmetAgentMenuTarget::checkForUpdates(platform::MenuItemRef) {
    open_companion_url(CompanionUrlPath::CheckForUpdates);
}
// Unlike the other actions, this one does not open a companion URL itself but goes to the shutdown
// code.
void QuilmetAgentMenuTarget::quitQuilmet(platform::MenuItemRef) {
    shutdown::handle_tray_quit();
}

void QuilmetAgentMenuTarget::perform(std::string_view selector, platform::MenuItemRef sender) {
    if (selector == "openQuilmet:") {
        openQuilmet(sender);
    } else if (selector == "openSettings:") {
        openSettings(sender);
    } else if (selector == "openAbout:") {
        openAbout(sender);
    } else if (selector == "checkForUpdates:") {
        checkForUpdates(sender);
    } else if (selector == "quitQuilmet:") {
        quitQuilmet(sender);
    }
}

QuilmetAgentWorkspaceSessionTarget::QuilmetAgentWorkspaceSessionTarget(
    std::shared_ptr<HostActivityLevels> activity)
    : activity_(std::move(activity)) {
    (void)session_target_class();
}

// activity_ is null when the loop was given no way to create activity levels; session changes are
// then ignored.
void QuilmetAgentWorkspaceSessionTarget::workspaceSessionDidResignActive() {
    if (activity_) activity_->set_console_activity(false);
}

void QuilmetAgentWorkspaceSessionTarget::workspaceSessionDidBecomeActive() {
    if (activity_) activity_->set_console_activity(true);
}

// --- the loop

void run_appkit_loop(bool show_in_menu_bar, core::config::AppIcon app_icon, runtime::DeviceIoGateSender& gate,
                     lifecycle::StopRequestSender core, AppKitLoopPorts ports) {
    // Stored before anything else because both the off-main-thread exit and the normal end of the
    // loop read the handle from there.
    shutdown::core_handle() = std::move(core);
    if (!on_main_thread()) {
        log::warn(kTrayTarget, "agent AppKit loop not started off the main thread — exiting");
        shutdown::request_tray_quit(shutdown::core_handle(), 1);
    }
    // The Accessory policy keeps the agent out of the Dock while still allowing a menu-bar item.
    // The gate is then set to suspended before the activity levels are created, and this function
    // does not set it back itself.
    auto kit = appkit();
    (void)kit->set_activation_policy(platform::ActivationPolicy::Accessory);
    (void)runtime::set_device_io_suspended(gate, true);
    auto activity = ports.create_host_activity ? ports.create_host_activity() : nullptr;

    // The observers and what they hold live as long as the process.
    auto session = std::make_shared<QuilmetAgentWorkspaceSessionTarget>(activity);
    if (auto workspace = platform::Installed<platform::Workspace>::get()) {
        (void)workspace->add_workspace_observer(platform::NS_WORKSPACE_SESSION_DID_RESIGN_ACTIVE,
                                                [session] { session->workspaceSessionDidResignActive(); });
        (void)workspace->add_workspace_observer(platform::NS_WORKSPACE_SESSION_DID_BECOME_ACTIVE,
                                                [session] { session->workspaceSessionDidBecomeActive(); });
    }
    // Built whether or not the menu-bar item is shown, since the injector needs these chords
    // either way.
    install_shortcut_menu();
    // Declared outside the branch so the item, menu and target stay held while the loop runs.
    std::optional<InstalledStatusItem> status_item;
    if (show_in_menu_bar) status_item = install_status_item(app_icon);
    kit->finish_launching();
    // Holding this local keeps the power subscription alive until run returns; its concrete type
    // is hidden behind void.
    std::shared_ptr<void> power;
    if (ports.subscribe_power_events) power = ports.subscribe_power_events(activity);
    if (activity) {
        // The session observers are already in place, so a switch after this reading still arrives
        // as a notification. Without a reader the session counts as off the console. The starting
        // mark is cleared last, once a first console level has been set.
        const bool on_console = ports.read_session_on_console && ports.read_session_on_console();
        activity->set_console_activity(on_console);
        activity->clear_activity_starting();
    }
    log_appkit_loop_started(show_in_menu_bar);
    // Blocks here for the life of the loop; the lines after it are the shutdown path.
    kit->run();
    log_appkit_loop_ended();
    shutdown::request_tray_quit(shutdown::core_handle(), 0);
}

namespace {

// The loop's view of the shared host-activity state.
class HostActivityAdapter final : public HostActivityLevels {
  public:
    explicit HostActivityAdapter(runtime::DeviceIoGateSender& gate)
        : state_(std::make_shared<activity_macos::HostActivity>(gate)) {}
    void set_console_activity(bool on_console) override {
        activity_macos::set_console_activity(*state_, on_console);
    }
    void clear_activity_starting() override { activity_macos::clear_activity_starting(*state_); }
    // Gives the power subscription the shared state itself, which the HostActivityLevels interface
    // does not expose.
    const std::shared_ptr<activity_macos::HostActivity>& state() const { return state_; }

  private:
    std::shared_ptr<activity_macos::HostActivity> state_;
};

}  // namespace

// The returned ports keep a reference to the gate, which must therefore outlive them.
AppKitLoopPorts host_activity_loop_ports(runtime::DeviceIoGateSender& gate) {
    AppKitLoopPorts ports;
    ports.create_host_activity = [&gate]() -> std::shared_ptr<HostActivityLevels> {
        return std::make_shared<HostActivityAdapter>(gate);
    };
    ports.subscribe_power_events =
        [](const std::shared_ptr<HostActivityLevels>& levels) -> std::shared_ptr<void> {
        // The loop hands back only the interface, so the cast recovers the adapter made by
        // create_host_activity. Null or another implementation gives null, and the loop then runs
        // without power events.
        auto adapter = std::dynamic_pointer_cast<HostActivityAdapter>(levels);
        if (!adapter) return nullptr;
        auto subscription = activity_macos::subscribe_power_events(adapter->state());
        if (!subscription) return nullptr;
        // A shared_ptr<void> made this way still remembers the real type, so dropping the last
        // reference runs the PowerSubscription destructor.
        return std::make_shared<activity_macos::PowerSubscription>(std::move(*subscription));
    };
    ports.read_session_on_console = [] { return activity_macos::read_session_on_console(); };
    return ports;
}

void release_power_subscription(activity_macos::PowerSubscription subscription) {
    // An empty state marks a subscription with nothing left to release, which makes this call a
    // no-op.
    if (!subscription.state) return;
    if (auto power = platform::Installed<platform::Power>::get()) {
        // The connection goes first, to stop new events before the queue is drained. A failure is
        // logged, and the teardown carries on regardless.
        const auto status = power->connection_release(subscription.connection);
        if (status != 0) {
            log::warn("quilmet_agent::activity_macos", "could not release the power management subscription",
                      {{"status", static_cast<std::int32_t>(status)}});
        }
    }
    // The empty block acts as a barrier: on a serial queue, sync returns only after the callbacks
    // queued earlier have finished, so none still uses the state dropped next. Calling this
    // function from that same queue would wait for itself.
    if (subscription.queue) subscription.queue->sync([] {});
    subscription.state.reset();
    subscription.queue.reset();
}

// --- slots

std::optional<StatusItemSlot>& tray_state() {
    // Each thread has its own slot, and only the thread that ran install_status_item has a filled
    // one. Read from elsewhere it looks as if no item was installed, which is why the jobs check
    // for the main thread first.
    thread_local std::optional<StatusItemSlot> slot;
    return slot;
}

// --- status item and menu

InstalledStatusItem install_status_item(core::config::AppIcon app_icon) {
    auto kit = appkit();
    InstalledStatusItem installed;
    // In AppKit a menu item does not own its target, so the slot and the returned struct both hold
    // a strong reference to it.
    installed.target = std::make_shared<QuilmetAgentMenuTarget>();
    installed.item = kit->status_item_with_length(platform::NSVariableStatusItemLength);
    set_status_item_image(installed.item, status_icon_png(app_icon));
    // From here on the icon and menu jobs can find the item. Rebuilt menus reuse this same target.
    tray_state() = StatusItemSlot{installed.item, installed.target};
    installed.menu = build_status_menu(installed.target);
    kit->set_status_item_menu(installed.item, installed.menu);
    log::info(kTrayTarget, "menu-bar item installed");
    return installed;
}

void set_status_item_image(platform::StatusItemRef item, std::span<const std::uint8_t> png) {
    auto kit = appkit();
    const auto button = kit->status_item_button(item);
    // Zero stands for a missing object in these platform references.
    if (button == 0) return;
    const auto image = kit->image_with_data(png);
    // If the bytes do not decode to an image, the button shows a text title, so the item does not
    // end up blank.
    if (image == 0) {
        kit->set_button_title(button, kStatusItemTitle);
        return;
    }
    kit->set_image_size(image, 18.0, 18.0);
    // A template image is drawn from its alpha channel alone, letting the system tint it for light
    // and dark menu bars.
    kit->set_image_template(image, true);
    kit->set_button_image(button, image);
}

platform::MenuItemRef make_menu_item(std::string_view title, std::string_view action,
                                     const std::shared_ptr<platform::ActionTarget>& target,
                                     std::string_view key_equivalent) {
    auto kit = appkit();
    const auto item = kit->create_menu_item(title, action, key_equivalent);
    kit->set_item_target(item, target);
    return item;
}

platform::MenuRef build_status_menu(const std::shared_ptr<QuilmetAgentMenuTarget>& target) {
    auto kit = appkit();
    const auto menu = kit->create_menu();
    // With automatic enabling off, AppKit does not grey out items by asking whether their target
    // responds to the action.
    kit->set_autoenables_items(menu, false);
    for (const auto& row : kMenuRows) {
        if (row.key.empty()) {
            kit->add_item(menu, kit->separator_item());
            continue;
        }
        const auto title = title_for(row.key);
        const auto item = make_menu_item(title, row.action, target, row.key_equivalent);
        // Only the quit row carries a symbol, and its title doubles as the image's description.
        // When the system has no such symbol the reference is zero and the row stays plain text.
        if (row.action == "quitQuilmet:") {
            if (const auto image = kit->image_with_system_symbol_name(kQuitSymbol, title_for(row.key))) {
                kit->set_image_template(image, true);
                kit->set_item_image(item, image);
            }
        }
        kit->add_item(menu, item);
    }
    return menu;
}

// --- hidden shortcut menu

std::optional<char> shortcut_key_character(std::uint8_t usage) {
    // Letters and digits are offsets from the start of their run: usage 6 gives 'a' + 2, so 'c',
    // and 32 gives '1' + 2, so '3'. Zero needs its own case because its usage, 39, comes after
    // that of 9. Usages without a character here, such as 40 to 44 and 50, return nullopt.
    if (usage >= 4 && usage <= 29) return static_cast<char>('a' + (usage - 4));
    if (usage >= 30 && usage <= 38) return static_cast<char>('1' + (usage - 30));
    switch (usage) {
        case 39:
            return '0';
        case 45:
            return '-';
        case 46:
            return '=';
        case 47:
            return '[';
        case 48:
            return ']';
        case 49:
            return '\\';
        case 51:
            return ';';
        case 52:
            return '\'';
        case 53:
            return '`';
        case 54:
            return ',';
        case 55:
            return '.';
        case 56:
            return '/';
        default:
            return std::nullopt;
    }
}

// Cmd and Super both map to Command, so a chord with either or both yields the same flag. Bits
// outside the four groups are dropped, and no modifiers give 0.
std::uint64_t shortcut_modifier_mask(std::uint8_t modifiers) {
    namespace b = core::binding;
    std::uint64_t mask = 0;
    if (modifiers & (b::MODIFIER_CMD | b::MODIFIER_SUPER)) mask |= platform::NSEventModifierFlagCommand;
    if (modifiers & b::MODIFIER_SHIFT) mask |= platform::NSEventModifierFlagShift;
    if (modifiers & b::MODIFIER_CTRL) mask |= platform::NSEventModifierFlagControl;
    if (modifiers & b::MODIFIER_OPTION) mask |= platform::NSEventModifierFlagOption;
    return mask;
}

// Meant to run once per process: a second call would add another hidden submenu and register the
// same chords again.
void install_shortcut_menu() {
    auto kit = appkit();
    auto main_menu = kit->main_menu();
    // An existing main menu is extended rather than replaced; one is created only if the
    // application has none yet.
    if (main_menu == 0) {
        main_menu = kit->create_menu();
        kit->set_main_menu(main_menu);
    }
    const auto submenu = kit->create_menu();
    for (auto text : kShortcutTexts) {
        auto chord = core::binding::parse_key_shortcut(text);
        if (!chord) continue;  // fixed texts; they always parse
        const auto character = shortcut_key_character(chord->usage);
        if (!character) continue;
        // Title and action are empty because the item exists for its key equivalent alone. A chord
        // with usage 47 and just the Cmd bit becomes "[" with the Command flag.
        const auto item = kit->create_menu_item("", "", "");
        kit->set_item_key_equivalent(item, std::string(1, *character));
        kit->set_item_key_equivalent_modifier_mask(item, shortcut_modifier_mask(chord->modifiers));
        kit->add_item(submenu, item);
        // Records the chord in its original modifiers and usage beside the item, so a key press to
        // be injected can be matched without going back through the character.
        inject::menu_item_registry().push_back({chord->modifiers, chord->usage, item});
    }
    // A submenu needs a parent item in the main menu; hiding that parent keeps the chords out of
    // sight.
    const auto holder = kit->create_menu_item("", "", "");
    kit->set_item_hidden(holder, true);
    kit->set_item_submenu(holder, submenu);
    kit->add_item(main_menu, holder);
}

// --- icons

std::span<const std::uint8_t> status_icon_png(core::config::AppIcon app_icon) {
    return status_icon_png_for_byte(static_cast<std::uint8_t>(app_icon));
}

// Works on the raw byte so the queued job need not turn it back into an enum. Zero selects the
// Quilmet icon and every other value the Prism one.
std::span<const std::uint8_t> status_icon_png_for_byte(std::uint8_t app_icon) {
    if (app_icon == 0) return {quilmet_icon_png, quilmet_icon_png_size};
    return {prism_icon_png, prism_icon_png_size};
}

// --- main-queue jobs

void rebuild_status_menu(void* /*context*/) {
    // Returns quietly when the item was never installed, as happens when the loop starts with
    // show_in_menu_bar false.
    if (!on_main_thread()) return;
    const auto& slot = tray_state();
    if (!slot) return;
    // The whole menu is rebuilt because titles are fixed when an item is created; this is how a
    // new interface language reaches the rows.
    const auto menu = build_status_menu(slot->target);
    appkit()->set_status_item_menu(slot->item, menu);
}

void set_status_icon(void* context) {
    // Takes ownership of the posted byte before any early return, so it is freed on every path. A
    // null context falls back to 0, the Quilmet icon.
    std::unique_ptr<std::uint8_t> block(static_cast<std::uint8_t*>(context));
    const std::uint8_t app_icon = block ? *block : 0;
    if (!on_main_thread()) return;
    const auto& slot = tray_state();
    if (!slot) return;
    set_status_item_image(slot->item, status_icon_png_for_byte(app_icon));
}

// True means the job was queued, not that the icon has changed.
bool post_set_status_icon(core::config::AppIcon app_icon) {
    auto block = std::make_unique<std::uint8_t>(static_cast<std::uint8_t>(app_icon));
    auto dispatch = platform::Installed<platform::Dispatch>::get();
    auto queue = dispatch ? dispatch->main_queue() : nullptr;
    // The block still belongs to the unique_ptr here, so it is freed when there is no queue.
    // Ownership passes to the job only at release below.
    if (!queue) return false;
    queue->async([context = block.release()] { set_status_icon(context); });
    return true;
}

// Titles are translated when the job runs, not when it is posted, so the language in force at that
// later moment decides the text.
bool post_rebuild_status_menu() {
    auto dispatch = platform::Installed<platform::Dispatch>::get();
    auto queue = dispatch ? dispatch->main_queue() : nullptr;
    if (!queue) return false;
    // The job ignores its context; a static gives it a valid address for the life of the process,
    // with nothing to free.
    static std::uint8_t dummy = 1;
    queue->async([] { rebuild_status_menu(&dummy); });
    return true;
}

// --- log events

void log_appkit_loop_started(bool show_in_menu_bar) {
    log::info(kTrayTarget, "agent AppKit loop started", {{"show_in_menu_bar", show_in_menu_bar}});
}

void log_appkit_loop_ended() {
    log::info(kTrayTarget, "agent AppKit loop ended — requesting graceful core shutdown");
}

}  // namespace quilmet::agent::tray
