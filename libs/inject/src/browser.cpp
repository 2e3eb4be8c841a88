/*
 * Carries out a browser back or forward action once, even when the same press arrives by more than
 * one dispatch path. run_browser_navigation first claims the direction in a debounce slot, then
 * either presses the toolbar button of a captured Safari process through the accessibility API or
 * hands the action to the injector. The instant that accept returns works as a token: refresh and
 * clear touch the slot just when it still holds that instant. A mutex guards both slots, because
 * the duplicate calls may come from different threads.
 */
#include "quilmet/inject/browser.hpp"

#include <algorithm>

#include "quilmet/inject/foreground.hpp"
#include "quilmet/inject/injector.hpp"
#include "quilmet/inject/menu_shortcut.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/workspace.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::inject {

namespace {

constexpr std::string_view kRuntimeTarget = "quilmet_agent_core::runtime";

// The search does not go below elements with these roles, which keeps it out of whole subtrees
// that would cost many accessibility calls.
constexpr std::array<std::string_view, 4> kOpaqueRoles = {"AXSplitGroup", "AXTabGroup", "AXOpaqueProviderGroup",
                                                          "AXRadioButton"};

bool contains(std::span<const std::string_view> set, std::string_view text) {
    return std::find(set.begin(), set.end(), text) != set.end();
}

}  // namespace

// Returns the instant it stored, which the caller must keep to refresh or clear the slot later; an
// empty result means the press is a duplicate. Back and forward have separate slots, so one does
// not block the other.
std::optional<runtime::Instant> BrowserNavDebounce::accept(bool forward, const runtime::Clock& clock) {
    std::lock_guard lock(mutex_);
    const auto now = clock.now();
    auto& stamp = slot(forward);
    // A clock reading older than the stamp also counts as inside the window. It must be tested
    // first, since the difference would be negative and pass as shorter than the window anyway,
    // but for the wrong reason if the type were unsigned.
    if (stamp && (now < *stamp || now - *stamp < BROWSER_NAV_DEBOUNCE_WINDOW)) return std::nullopt;
    stamp = now;
    return now;
}

// Moves the start of the window to the end of the work, so a slow button search does not use up
// the window before a duplicate arrives. If another press has replaced the stamp meanwhile,
// nothing changes.
void BrowserNavDebounce::refresh(bool forward, runtime::Instant written, const runtime::Clock& clock) {
    std::lock_guard lock(mutex_);
    auto& stamp = slot(forward);
    if (stamp == written) stamp = clock.now();
}

// Reopens the direction after a failed press so that the next try is accepted at once. A stamp
// written by a later press stays in place.
void BrowserNavDebounce::clear(bool forward, runtime::Instant written) {
    std::lock_guard lock(mutex_);
    auto& stamp = slot(forward);
    if (stamp == written) stamp.reset();
}

std::optional<runtime::Instant> BrowserNavDebounce::stamp(bool forward) const {
    std::lock_guard lock(mutex_);
    return forward ? forward_ : back_;
}

BrowserNavDebounce& browser_nav_debounce() {
    static BrowserNavDebounce debounce;
    return debounce;
}

void run_browser_navigation(const core::binding::Action& action, const ResolvedActionTarget& target) {
    static const ActionInjector injector = [](const core::binding::Action& a) { inject_action(a); };
    run_browser_navigation(action, target, browser_nav_debounce(), runtime::real_clock(), injector);
}

void run_browser_navigation(const core::binding::Action& action, const ResolvedActionTarget& target,
                            BrowserNavDebounce& debounce, const runtime::Clock& clock, const ActionInjector& inject) {
    // Any kind other than BrowserForward is taken as back, so callers must pass just the two
    // navigation actions.
    const bool forward = action.kind() == core::binding::ActionKind::BrowserForward;
    const auto written = debounce.accept(forward, clock);
    if (!written) {
        log::info(kRuntimeTarget, "browser nav debounced — duplicate dispatch path suppressed",
                  {{"action", core::binding::action_label(action)}});
        return;
    }
    if (const auto* safari = std::get_if<resolved_target::Safari>(&target)) {
        if (!press_safari_nav_button(safari->pid, forward)) {
            log::info(kRuntimeTarget, "captured Safari navigation unavailable — keyboard fallback suppressed",
                      {{"pid", safari->pid}, {"action", core::binding::action_label(action)}});
            debounce.clear(forward, *written);
            return;
        }
    } else {
        inject(action);
    }
    debounce.refresh(forward, *written, clock);
}

bool press_safari_nav_button(std::int32_t pid, bool forward) {
    platform::AutoreleasePool pool;
    // Checked before any accessibility work, so a Safari that is no longer in front costs no
    // search.
    if (!frontmost_app_is_safari_pid(pid)) return false;
    auto ax = platform::Installed<platform::AxElements>::get();
    if (!ax) return false;
    AxElementRef app(ax.get(), ax->create_application(pid));
    if (!app) return false;
    auto window = copy_ax_element_attribute(*ax, app.get(), "AXFocusedWindow");
    if (!window) return false;
    const auto identifiers = forward ? std::span<const std::string_view>(BROWSER_FORWARD_IDENTIFIERS)
                                     : std::span<const std::string_view>(BROWSER_BACK_IDENTIFIERS);
    auto button = find_browser_nav_button(*ax, window.get(), identifiers, "AXRole", "AXIdentifier",
                                          BROWSER_NAV_SEARCH_DEPTH);
    if (!button) {
        trace_browser_nav_button_not_found(forward);
        return false;
    }
    // Safari may have left the front during the search; a press then would go nowhere useful.
    const bool pressed =
        frontmost_app_is_safari_pid(pid) && ax->perform_action(button.get(), "AXPress") == platform::kAXErrorSuccess;
    if (!pressed) {
        trace_browser_nav_press_failed(forward);
        return false;
    }
    trace_browser_nav_succeeded(forward);
    return true;
}

AxElementRef find_browser_nav_button(platform::AxElements& ax, platform::AXUIElementRef element,
                                     std::span<const std::string_view> identifiers, std::string_view role_attribute,
                                     std::string_view identifier_attribute, std::uint8_t depth) {
    // The limit counts levels including this one: with depth 1 the element itself is examined, but
    // its children are called with 0 and return empty.
    if (depth == 0) return {};
    const auto role = copy_ax_string_attribute(ax, element, role_attribute);
    if (role == "AXButton") {
        const auto identifier = copy_ax_string_attribute(ax, element, identifier_attribute);
        // A button ends its branch whether it matches or not; its children are not searched.
        if (!identifier || !contains(identifiers, *identifier)) return {};
        // The caller's reference stays the caller's: hand out one of our own.
        return AxElementRef(&ax, ax.retain(element));
    }
    // An element whose role cannot be read is still searched, as it may be a plain container.
    if (role && contains(kOpaqueRoles, *role)) return {};
    auto children = copy_ax_children(ax, element);
    for (std::size_t i = 0; i < children.size(); ++i) {
        // The child is taken out of the list, so its reference is released at the end of each
        // round and not again with the list.
        auto child = children.take(i);
        if (!child) continue;
        if (auto found = find_browser_nav_button(ax, child.get(), identifiers, role_attribute, identifier_attribute,
                                                 static_cast<std::uint8_t>(depth - 1))) {
            return found;
        }
    }
    return {};
}

}  // namespace quilmet::inject
