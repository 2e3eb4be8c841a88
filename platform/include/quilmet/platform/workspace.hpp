#pragma once
// What the agent needs of AppKit's and Foundation's per-user services: notifications of the shared
// NSWorkspace, the running system's version, the user's defaults and autorelease pools.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace quilmet::platform {

using ObserverToken = std::uint64_t;  // 0 is none
using AutoreleasePoolToken = std::uint64_t;

inline constexpr std::string_view NS_WORKSPACE_ACTIVE_SPACE_DID_CHANGE =
    "NSWorkspaceActiveSpaceDidChangeNotification";
// The user's login session stopped or started being the one on the console (fast user switching).
inline constexpr std::string_view NS_WORKSPACE_SESSION_DID_RESIGN_ACTIVE =
    "NSWorkspaceSessionDidResignActiveNotification";
inline constexpr std::string_view NS_WORKSPACE_SESSION_DID_BECOME_ACTIVE =
    "NSWorkspaceSessionDidBecomeActiveNotification";

// NSProcessInfo operatingSystemVersion.
struct OperatingSystemVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
};

class Workspace {
  public:
    virtual ~Workspace() = default;

    // The shared workspace's notificationCenter, addObserverForName:object:queue:usingBlock: with the
    // shared workspace as object and no queue: the block runs on the posting thread. 0 on failure.
    virtual ObserverToken add_workspace_observer(std::string_view name, std::function<void()> block) = 0;
    // removeObserver: with the token, then the token and the centre are released.
    virtual void remove_workspace_observer(ObserverToken token) = 0;

    virtual OperatingSystemVersion operating_system_version() = 0;

    // NSUserDefaults standardUserDefaults: objectForKey: is non-nil, and boolForKey:.
    virtual bool user_default_exists(std::string_view key) = 0;
    virtual bool user_default_bool(std::string_view key) = 0;

    // objc_autoreleasePoolPush / objc_autoreleasePoolPop.
    virtual AutoreleasePoolToken autorelease_pool_push() = 0;
    virtual void autorelease_pool_pop(AutoreleasePoolToken token) = 0;
};

// An autorelease pool for one scope (none when no workspace area is installed).
class AutoreleasePool {
  public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

  private:
    std::shared_ptr<Workspace> workspace_;
    AutoreleasePoolToken token_ = 0;
};

}  // namespace quilmet::platform
