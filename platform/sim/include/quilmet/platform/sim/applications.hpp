#pragma once
// The stand-in applications: running applications that tests add, the frontmost one (which can be
// made to change after a number of questions, as between two looks during a menu search),
// activation notifications delivered on the calling thread to every observer, menu items with
// settable key equivalents, and system-defined events whose CGEvent is made in the events stand-in.
// A test can hold frontmost-application queries and let the centre drop its observers' blocks.
// Failures: fail_other_event(n) makes the n-th next otherEventWithType call (0 the next one) answer
// none; "NSEvent.CGEvent" through calls().fail answers no CGEvent.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/platform/applications.hpp"
#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/sim/events.hpp"

namespace quilmet::platform::sim {

// Fields in which the stand-in keeps a system-defined event's subtype and data1 (no CGEvent field
// carries them on the system).
inline constexpr std::uint32_t kSimSystemDefinedSubtypeField = 0x10001;
inline constexpr std::uint32_t kSimSystemDefinedData1Field = 0x10002;

struct SimRunningApp {
    std::int32_t pid = 0;
    std::optional<std::string> bundle_identifier;
    std::optional<std::string> executable_path;
    std::optional<std::string> localized_name;
};

// What an activation notification's user info holds.
enum class SimActivationInfo : std::uint8_t { App, NoUserInfo, NotARunningApp };

class SimApplications final : public Applications {
  public:
    explicit SimApplications(std::shared_ptr<SimEvents> events = nullptr);
    ~SimApplications() override;

    // --- test controls
    void add_app(SimRunningApp app);
    void set_frontmost(std::optional<std::int32_t> pid);
    // After `queries` more frontmost_application calls, the frontmost application becomes `pid`.
    void change_frontmost_after(unsigned queries, std::optional<std::int32_t> pid);
    // Makes `pid` frontmost and posts the activation notification to every observer.
    void activate(std::int32_t pid);
    void post_activation(SimActivationInfo info, std::int32_t pid = 0);
    MenuItemRef make_menu_item(std::string key_equivalent, std::uint64_t mask);
    // Changes what an item's key equivalent reads back as (the AppKit stand-in's items live here).
    void set_menu_item_key_equivalent(MenuItemRef item, std::string key_equivalent, std::uint64_t mask);
    void fail_other_event(unsigned nth);
    // Observers whose block the centre still holds.
    std::size_t observers() const;
    // The centre lets go of every observer's block, as when it drops a disconnected observer: what the
    // blocks hold is released, their tokens stay until removed.
    void release_observer_blocks();
    // While held, frontmost_application() blocks its caller (a busy system) until released.
    void hold_frontmost_queries(bool held);
    // Blocks until at least `count` frontmost_application() calls wait on the hold.
    void wait_for_held_queries(std::size_t count) const;
    // Application and event references handed out and not yet released.
    std::size_t live_objects() const;
    CallLog& calls() { return calls_; }

    // --- Applications
    RunningAppRef frontmost_application() override;
    RunningAppRef running_application_with_pid(std::int32_t pid) override;
    std::vector<RunningAppRef> running_applications_with_bundle_identifier(
        std::string_view bundle_id) override;
    std::optional<std::string> bundle_identifier(RunningAppRef app) override;
    std::optional<std::string> executable_path(RunningAppRef app) override;
    std::optional<std::string> localized_name(RunningAppRef app) override;
    std::int32_t process_identifier(RunningAppRef app) override;
    void release(std::uint64_t ref) override;
    RunningAppRef notification_application(NotificationRef notification) override;
    ObserverToken add_activation_observer(std::function<void(NotificationRef)> block) override;
    void remove_observer(ObserverToken token) override;
    std::string menu_item_key_equivalent(MenuItemRef item) override;
    std::uint64_t menu_item_key_equivalent_modifier_mask(MenuItemRef item) override;
    NSEventRef create_other_event(std::uint32_t type, EventPoint location, std::uint64_t modifier_flags,
                                  double timestamp, std::int64_t window_number, std::int16_t subtype,
                                  std::int64_t data1, std::int64_t data2) override;
    EventRef ns_event_cg_event(NSEventRef event) override;

  private:
    const SimRunningApp* app_of(RunningAppRef ref);
    std::shared_ptr<SimEvents> events_;
    mutable std::mutex mutex_;
    mutable std::condition_variable hold_changed_;
    bool hold_queries_ = false;
    std::size_t held_queries_ = 0;
    std::map<std::int32_t, SimRunningApp> apps_;
    std::optional<std::int32_t> frontmost_;
    std::optional<std::pair<unsigned, std::optional<std::int32_t>>> pending_change_;
    std::uint64_t next_ref_ = 0x9000;
    std::map<std::uint64_t, std::int32_t> app_refs_;  // ref -> pid
    std::map<std::uint64_t, EventRef> ns_events_;     // ref -> its CGEvent
    struct Notification {
        SimActivationInfo info;
        std::int32_t pid;
    };
    std::map<NotificationRef, Notification> notifications_;
    std::map<ObserverToken, std::function<void(NotificationRef)>> observers_;
    std::map<MenuItemRef, std::pair<std::string, std::uint64_t>> menu_items_;
    std::optional<unsigned> other_event_failure_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
