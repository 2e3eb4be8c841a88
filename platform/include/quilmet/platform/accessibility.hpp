#pragma once
// What the agent needs of Accessibility: whether the process is trusted, and a watch of the
// system's notices that the grant may have changed (the distributed notification
// "com.apple.accessibility.api" and the Darwin notification "com.apple.tcc.access.changed").

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "quilmet/runtime/result.hpp"

namespace quilmet::platform {

// A live watch; dropping it removes its observers, stops its heartbeat and joins its thread, after
// which the handler is not called any more.
class TrustWatch {
  public:
    virtual ~TrustWatch() = default;
    // Also calls the handler every `period` from a thread of the watch; fails with an error text when
    // that thread cannot be started.
    virtual Result<void, std::string> add_heartbeat(std::chrono::milliseconds period) = 0;
};

class Accessibility {
  public:
    virtual ~Accessibility() = default;
    // AXIsProcessTrusted.
    virtual bool is_process_trusted() = 0;
    // AXIsProcessTrustedWithOptions with kAXTrustedCheckOptionPrompt set to `prompt`: with it the
    // system asks the user to grant the access (once; the answer comes later).
    virtual bool is_process_trusted_with_prompt(bool prompt) = 0;
    // The handler runs for every notice, on whatever thread delivers it; fails with an error text when a
    // notification centre is unavailable.
    virtual Result<std::unique_ptr<TrustWatch>, std::string> watch_trust_changes(
        std::function<void()> handler) = 0;
};

}  // namespace quilmet::platform
