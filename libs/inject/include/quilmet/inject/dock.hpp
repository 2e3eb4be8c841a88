#pragma once
// Asking the Dock for Mission Control, App Exposé, the desktop or Launchpad. Failures are logged.

#include <string_view>

namespace quilmet::inject {

inline constexpr std::string_view DOCK_MISSION_CONTROL = "com.apple.expose.awake";
inline constexpr std::string_view DOCK_APP_EXPOSE = "com.apple.expose.front.awake";
inline constexpr std::string_view DOCK_SHOW_DESKTOP = "com.apple.showdesktop.awake";
inline constexpr std::string_view DOCK_LAUNCHPAD = "com.apple.launchpad.toggle";

void send_dock_notification(std::string_view name);

}  // namespace quilmet::inject
