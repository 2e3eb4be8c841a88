/*
 * Answers window-server queries from values set beforehand: a mouse position, a window number
 * under the pointer and a list for each window id. The queries log themselves in calls_, and those
 * that read stored state do so under mutex_. The stored values are independent, so moving the
 * mouse does not change which window is reported under it.
 */
#include "quilmet/platform/sim/window_server.hpp"

#include <fmt/format.h>

namespace quilmet::platform::sim {

void SimWindowServer::set_mouse_location(EventPoint location) {
    std::lock_guard lock(mutex_);
    mouse_ = location;
}

void SimWindowServer::set_window_number_at_pointer(std::int64_t number) {
    std::lock_guard lock(mutex_);
    window_at_pointer_ = number;
}

// The outer nullopt is handed back as it is by copy_window_info, an inner nullopt stands for one
// entry without information, and an empty vector is a list with no windows.
void SimWindowServer::set_window_list(std::uint32_t window, std::optional<std::vector<std::optional<WindowInfo>>> list) {
    std::lock_guard lock(mutex_);
    lists_[window] = std::move(list);
}

// Replaces the window's whole list with a single entry. The numbers are widened to 64 bits before
// they are stored.
void SimWindowServer::set_window(std::uint32_t window, std::int32_t owner_pid, std::int32_t layer) {
    WindowInfo info;
    info.emplace(std::string(kCGWindowOwnerPID), std::int64_t{owner_pid});
    info.emplace(std::string(kCGWindowLayer), std::int64_t{layer});
    info.emplace(std::string(kCGWindowNumber), std::int64_t{window});
    set_window_list(window, std::vector<std::optional<WindowInfo>>{std::move(info)});
}

std::optional<std::vector<std::optional<WindowInfo>>> SimWindowServer::copy_window_info(std::uint32_t option,
                                                                                        std::uint32_t window) {
    calls_.record("CGWindowListCopyWindowInfo", fmt::format("option={} window={}", option, window));
    std::lock_guard lock(mutex_);
    auto it = lists_.find(window);
    // An id that was never set gives an empty list, not nullopt. The option is logged but does not
    // filter.
    if (it == lists_.end()) return std::vector<std::optional<WindowInfo>>{};
    return it->second;
}

std::int32_t SimWindowServer::window_level_for_key(std::int32_t key) {
    calls_.record("CGWindowLevelForKey", std::to_string(key));
    switch (key) {
        case kCGDesktopWindowLevelKey: return kSimDesktopWindowLevel;
        case kCGDesktopIconWindowLevelKey: return kSimDesktopIconWindowLevel;
        case kCGNormalWindowLevelKey: return kSimNormalWindowLevel;
        // Any key not named above gets the dock level.
        default: return kSimDockWindowLevel;
    }
}

EventPoint SimWindowServer::mouse_location() {
    calls_.record("NSEvent.mouseLocation");
    std::lock_guard lock(mutex_);
    return mouse_;
}

// The point and below only reach the log; the answer is the number last set.
std::int64_t SimWindowServer::window_number_at_point(EventPoint point, std::int64_t below) {
    calls_.record("NSWindow.windowNumberAtPoint", fmt::format("({},{}) below={}", point.x, point.y, below));
    std::lock_guard lock(mutex_);
    return window_at_pointer_;
}

}  // namespace quilmet::platform::sim
