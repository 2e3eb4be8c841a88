#pragma once
// The agent's reverse-domain application identifier, as its packaging sets it.

#include <string_view>

namespace quilmet::agent {

inline constexpr std::string_view kAgentBundleIdentifier = "org.quilmet.agent";

}  // namespace quilmet::agent
