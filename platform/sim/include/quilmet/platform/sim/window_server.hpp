#pragma once
// The stand-in window server: the window under the pointer, each window's description (any value
// can be malformed: a text where a number belongs, a floating number, a missing key; a whole list
// can be NULL or hold a non-dictionary) and the window levels of a real system. Every call is
// recorded with its thread, so tests can see that the AppKit questions ran on the main thread.

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/window_server.hpp"

namespace quilmet::platform::sim {

inline constexpr std::int32_t kSimDesktopWindowLevel = -2147483628;
inline constexpr std::int32_t kSimDesktopIconWindowLevel = -2147483603;
inline constexpr std::int32_t kSimNormalWindowLevel = 0;
inline constexpr std::int32_t kSimDockWindowLevel = 20;

class SimWindowServer final : public WindowServer {
public:
    // --- test controls
    void set_mouse_location(EventPoint location);
    void set_window_number_at_pointer(std::int64_t number);
    // The list answered for that window; a window without one answers an empty list.
    void set_window_list(std::uint32_t window, std::optional<std::vector<std::optional<WindowInfo>>> list);
    // A well-formed description of one window.
    void set_window(std::uint32_t window, std::int32_t owner_pid, std::int32_t layer);
    CallLog& calls() { return calls_; }

    // --- WindowServer
    std::optional<std::vector<std::optional<WindowInfo>>> copy_window_info(std::uint32_t option,
                                                                           std::uint32_t window) override;
    std::int32_t window_level_for_key(std::int32_t key) override;
    EventPoint mouse_location() override;
    std::int64_t window_number_at_point(EventPoint point, std::int64_t below) override;

private:
    std::mutex mutex_;
    EventPoint mouse_;
    std::int64_t window_at_pointer_ = 0;
    std::map<std::uint32_t, std::optional<std::vector<std::optional<WindowInfo>>>> lists_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
