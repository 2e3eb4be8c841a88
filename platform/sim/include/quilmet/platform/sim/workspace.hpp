#pragma once
// The stand-in workspace area: observers of the shared workspace's notifications, whose blocks run
// on the thread that posts (post_workspace_notification); the system version (macOS 15.0 by
// default); user defaults that are absent, true or false; autorelease pools, counted.
// Failures: "addObserverForName" gives no token.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/workspace.hpp"

namespace quilmet::platform::sim {

class SimWorkspace final : public Workspace {
public:
    ObserverToken add_workspace_observer(std::string_view name, std::function<void()> block) override;
    void remove_workspace_observer(ObserverToken token) override;
    OperatingSystemVersion operating_system_version() override;
    bool user_default_exists(std::string_view key) override;
    bool user_default_bool(std::string_view key) override;
    AutoreleasePoolToken autorelease_pool_push() override;
    void autorelease_pool_pop(AutoreleasePoolToken token) override;

    // --- test controls
    // Runs every block observing `name`, on the calling thread.
    void post_workspace_notification(std::string_view name);
    std::size_t observer_count(std::string_view name) const;
    void set_operating_system_version(OperatingSystemVersion version);
    // nullopt: the key is unset.
    void set_user_default(const std::string& key, std::optional<bool> value);
    // The value as set, without recording a call.
    std::optional<bool> user_default(std::string_view key) const;
    // Pools pushed and not yet popped.
    std::size_t open_pools() const;
    CallLog& calls() { return calls_; }

private:
    struct Observer {
        std::string name;
        std::function<void()> block;
    };
    mutable std::mutex mutex_;
    std::map<ObserverToken, Observer> observers_;
    ObserverToken next_token_ = 0x9000;
    OperatingSystemVersion version_{15, 0, 0};
    std::map<std::string, bool, std::less<>> defaults_;
    std::size_t open_pools_ = 0;
    AutoreleasePoolToken next_pool_ = 0xA000;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
