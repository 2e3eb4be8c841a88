#pragma once
// The stand-in Accessibility area: a trust flag that tests grant and revoke (granted by default, as
// for a user who set the agent up), and trust watches whose notices tests fire. Failures on demand:
// fail_watch(text) makes the next watch creation fail with that text, fail_heartbeat(text) the next
// heartbeat. Each heartbeat is a thread of its own, joined when its watch is dropped.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quilmet/platform/accessibility.hpp"
#include "quilmet/platform/sim/call_log.hpp"

namespace quilmet::platform::sim {

class SimAccessibility final : public Accessibility {
  public:
    SimAccessibility();
    ~SimAccessibility() override;

    // --- test controls
    void set_trusted(bool trusted);
    bool trusted() const;
    void fail_watch(std::string error);
    void fail_heartbeat(std::string error);
    // The distributed "com.apple.accessibility.api" and the Darwin "com.apple.tcc.access.changed".
    void post_accessibility_api_notification();
    void post_tcc_access_changed_notification();
    std::size_t live_watches() const;
    std::size_t running_heartbeats() const;
    CallLog& calls() { return calls_; }

    // --- Accessibility
    bool is_process_trusted() override;
    // Recorded as "AXIsProcessTrustedWithOptions" with "prompt=true" or "prompt=false"; the trust
    // flag answers, and a prompt changes nothing by itself.
    bool is_process_trusted_with_prompt(bool prompt) override;
    Result<std::unique_ptr<TrustWatch>, std::string> watch_trust_changes(
        std::function<void()> handler) override;

    struct State;

  private:
    std::shared_ptr<State> state_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
