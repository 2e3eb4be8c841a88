#pragma once
// The foreground-application watcher: reports every change of the frontmost application (the
// first read always, "no application" included) to the armed session. It reads on the workspace's
// activation notice and after 30 s without one, and registers its observer again when the
// notification centre lets go of it.

#include <optional>
#include <string_view>
#include <variant>

#include "quilmet/inject/foreground.hpp"
#include "quilmet/platform/workspace.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core::watchers {

inline constexpr std::string_view kForegroundAppTarget = "quilmet_agent_core::watchers::foreground_app";

using ForegroundAppReport = std::optional<inject::ForegroundApp>;

// What the watcher reported last: nothing yet, or a report (an application or none).
using LastForegroundApp = std::optional<ForegroundAppReport>;

// Reads the frontmost application and reports it when it differs from `last` (updated). False
// once the receiver is gone.
bool forward_foreground_app_changes(runtime::UnboundedSender<ForegroundAppReport>& reports, LastForegroundApp& last);

// Removes the activation observer (inside an autorelease pool).
void remove_app_activation_observer(platform::ObserverToken token);

// Runs until the armed session's receiver is gone.
void run_foreground_app_watcher(runtime::UnboundedSender<ForegroundAppReport> reports,
                                const runtime::Clock& clock = runtime::real_clock());

}  // namespace quilmet::agent_core::watchers
