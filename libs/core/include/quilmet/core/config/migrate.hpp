#pragma once
// Bringing a configuration read from an older schema up to the current one, the merge of two
// entries that name one device, and the check that no route is linked by two entries.
//
// None of these fails: what cannot be kept is logged as a warning (target
// "quilmet_core::config::identity") and the load goes on.

#include <string_view>

#include "quilmet/core/binding/binding.hpp"
#include "quilmet/core/config.hpp"

namespace quilmet::core::config {

inline constexpr std::string_view IDENTITY_LOG_TARGET = "quilmet_core::config::identity";

// Up MissionControl, Down ShowDesktop, Left PrevTab, Right NextTab, Click AppExpose.
binding::GestureTable default_gesture_table();
// Each control's binding when config.toml gives none; a gesture table only for GestureButton.
binding::Binding default_binding(binding::Button button);
// The plain action a control falls back to when its gesture table is disabled.
binding::Action default_action(binding::Button button);

// Folds `duplicate` into `canonical`. Differences that a link override can carry go into the
// link `link_key` of the canonical entry; other differences keep the canonical value and warn.
void merge_duplicate_device_entries(RawDeviceConfig& canonical, RawDeviceConfig&& duplicate,
                                    std::string_view link_key);

// Schemas 1 to 3: one control per device keeps its gesture table; the others become plain actions
// and their tables go to `disabled_gestures`. Takes `gesture_owner` out of every entry.
void migrate_gesture_owner(Config& config);
// Schemas 1 to 4: entries named "direct:{vid}:{pid}:{identity}" move to the identity name with
// a link "direct:{vid}:{pid}", merging entries of one device; references are rewritten.
void migrate_direct_route_keys(Config& config);
// Schemas 1 to 6: the old horizontal directions of the thumb-wheel scroll pair are reversed.
void migrate_thumbwheel_scroll_pair(Config& config);
// Every schema: one warning per entry that links a route an earlier entry already links.
void check_link_route_owners(const Config& config);

}  // namespace quilmet::core::config
