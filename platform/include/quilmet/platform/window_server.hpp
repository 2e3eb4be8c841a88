#pragma once
// What the agent needs of the window server: one window's description from the window list, the
// window levels, and (AppKit, main thread only) the pointer's location and the window under it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quilmet/platform/events.hpp"

namespace quilmet::platform {

// One value of a window description: an integer or floating CFNumber, or a value of another type
// (shown by its text).
using WindowInfoValue = std::variant<std::int64_t, double, std::string>;
using WindowInfo = std::map<std::string, WindowInfoValue, std::less<>>;

inline constexpr std::string_view kCGWindowOwnerPID = "kCGWindowOwnerPID";
inline constexpr std::string_view kCGWindowLayer = "kCGWindowLayer";
inline constexpr std::string_view kCGWindowNumber = "kCGWindowNumber";

inline constexpr std::uint32_t kCGWindowListOptionIncludingWindow = 1u << 3;

// CGWindowLevelKey values.
inline constexpr std::int32_t kCGDesktopWindowLevelKey = 2;
inline constexpr std::int32_t kCGNormalWindowLevelKey = 4;
inline constexpr std::int32_t kCGDesktopIconWindowLevelKey = 18;

class WindowServer {
public:
    virtual ~WindowServer() = default;
    // CGWindowListCopyWindowInfo: nullopt for a NULL list; an element that is not a dictionary is
    // nullopt.
    virtual std::optional<std::vector<std::optional<WindowInfo>>> copy_window_info(std::uint32_t option,
                                                                                   std::uint32_t window) = 0;
    virtual std::int32_t window_level_for_key(std::int32_t key) = 0;
    // NSEvent mouseLocation, in screen coordinates.
    virtual EventPoint mouse_location() = 0;
    // NSWindow windowNumberAtPoint:belowWindowWithWindowNumber:.
    virtual std::int64_t window_number_at_point(EventPoint point, std::int64_t below) = 0;
};

}  // namespace quilmet::platform
