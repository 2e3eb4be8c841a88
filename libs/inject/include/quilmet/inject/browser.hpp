#pragma once
// Browser back and forward. A press may reach the dispatcher along two paths, so each direction is
// debounced (150 ms). For a Safari target the press goes to Safari's own toolbar button through
// Accessibility and nothing else is sent when that fails: the keyboard shortcut would land in
// whatever took Safari's place. Every other target gets the browser shortcut from the injector.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "quilmet/core/binding/action.hpp"
#include "quilmet/inject/ax.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::inject {

// Where an action goes once the pointer check has passed: Safari (by pid) or anything else.
namespace resolved_target {
struct Safari {
    std::int32_t pid = 0;
    friend bool operator==(const Safari&, const Safari&) = default;
};
struct Generic {
    friend bool operator==(const Generic&, const Generic&) = default;
};
}  // namespace resolved_target
using ResolvedActionTarget = std::variant<resolved_target::Safari, resolved_target::Generic>;

// What carries out an action the dispatcher does not handle itself (inject_action by default).
using ActionInjector = std::function<void(const core::binding::Action&)>;

inline constexpr std::chrono::milliseconds BROWSER_NAV_DEBOUNCE_WINDOW{150};

// The stamp of the last accepted navigation per direction. A late refresh or clear touches a stamp
// only while it is still the one its own dispatch wrote, so a newer one from another thread stays.
class BrowserNavDebounce {
public:
    // The stamp written (the clock's reading, taken under the lock) when the direction is free;
    // none while inside the window or when the clock reads earlier than the stamp.
    std::optional<runtime::Instant> accept(bool forward, const runtime::Clock& clock);
    // The navigation ended: the window counts from a fresh reading of the clock.
    void refresh(bool forward, runtime::Instant written, const runtime::Clock& clock);
    // The navigation was not made: the next press is not debounced.
    void clear(bool forward, runtime::Instant written);
    std::optional<runtime::Instant> stamp(bool forward) const;

private:
    std::optional<runtime::Instant>& slot(bool forward) { return forward ? forward_ : back_; }
    mutable std::mutex mutex_;
    std::optional<runtime::Instant> back_;
    std::optional<runtime::Instant> forward_;
};

// The process's one debounce, made on first use and never reset.
BrowserNavDebounce& browser_nav_debounce();

// `BrowserBack` or `BrowserForward` to its resolved target, on the calling thread.
void run_browser_navigation(const core::binding::Action& action, const ResolvedActionTarget& target);
void run_browser_navigation(const core::binding::Action& action, const ResolvedActionTarget& target,
                            BrowserNavDebounce& debounce, const runtime::Clock& clock, const ActionInjector& inject);

// Presses Safari's back or forward button while Safari (this pid) is frontmost; true when pressed.
bool press_safari_nav_button(std::int32_t pid, bool forward);

inline constexpr std::array<std::string_view, 2> BROWSER_BACK_IDENTIFIERS = {"BackButton",
                                                                            "BackForwardToolbarButton_Back"};
inline constexpr std::array<std::string_view, 2> BROWSER_FORWARD_IDENTIFIERS = {"ForwardButton",
                                                                               "BackForwardToolbarButton_Forward"};
inline constexpr std::uint8_t BROWSER_NAV_SEARCH_DEPTH = 6;

// Depth first from `element` (borrowed, counted as the first level): the first "AXButton" whose
// "AXIdentifier" is one of `identifiers`, owned by the caller. Buttons, split groups, tab groups,
// opaque provider groups and radio buttons are never searched below.
AxElementRef find_browser_nav_button(platform::AxElements& ax, platform::AXUIElementRef element,
                                     std::span<const std::string_view> identifiers, std::string_view role_attribute,
                                     std::string_view identifier_attribute, std::uint8_t depth);

}  // namespace quilmet::inject
