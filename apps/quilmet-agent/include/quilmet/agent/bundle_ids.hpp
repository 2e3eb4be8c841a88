#pragma once
// The agent's reverse-domain application identifier, as its packaging sets it.

#include <string_view>

namespace quilmet::agent {

inline constexpr std::string_view kAgentBundleIdentifier = "org.quilmet.agent";
// The companion desktop application; its development build appends "-dev".
inline constexpr std::string_view kCompanionBundleIdentifier = "org.quilmet.companion";
// The overlay helper that shows the action ring.
inline constexpr std::string_view kOverlayBundleIdentifier = "org.quilmet.overlay";
inline constexpr std::string_view kDevBundleSuffix = "-dev";

}  // namespace quilmet::agent
