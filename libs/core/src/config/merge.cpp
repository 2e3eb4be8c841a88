// Merge of two devices-table entries that name one device (schemas before 5 named a direct device
// once per vendor and product id pair).

#include <fmt/format.h>

#include "quilmet/core/config/migrate.hpp"
#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::core::config {

namespace {

constexpr std::string_view VALUE_DIFFERS = "value differs between merged entries; keeping the canonical one";
constexpr std::string_view LIST_DIFFERS = "list differs between merged entries; keeping the canonical one";
constexpr std::string_view RING_DIFFERS = "ring differs between merged entries; keeping the canonical one";
constexpr std::string_view ENTRY_DIFFERS = "entry differs between merged entries; keeping the canonical one";

// Merge::table logs keys of different types through these overloads. Both must stay above the
// class: for a std::string argument, the template would not find an overload declared after it.
std::string key_text(const binding::Button& button) {
    return fmt::format("{:?}", button);
}
std::string key_text(const std::string& name) {
    return debug_quote(name);
}

// Holds one rule per kind of setting for joining a duplicate entry into the canonical one. When
// both sides have a value the canonical one stays. The rules differ in what counts as unset, and
// in whether the losing value is logged or kept as an override of the link.
class Merge {
  public:
    explicit Merge(std::string_view link_key) : link_key_(link_key) {}

    // Keys only the duplicate has are added; a key both hold keeps the canonical value.
    template <class Map>
    void table(std::string_view field, Map& canonical, Map&& duplicate) const {
        // Map keys are const, so they are copied while the values are moved out. The duplicate
        // must not be used for its values afterwards.
        for (auto& [key, value] : duplicate) {
            auto it = canonical.find(key);
            if (it == canonical.end()) {
                canonical.emplace(key, std::move(value));
            } else if (!(it->second == value)) {
                log::warn(IDENTITY_LOG_TARGET, ENTRY_DIFFERS,
                          {{"route_key", link_key_}, {"field", field}, {"key", key_text(key)}});
            }
        }
    }

    // A value the canonical entry lacks is taken; a differing one goes to the link's override.
    template <class T>
    static void override_value(std::optional<T>& canonical, std::optional<T>&& duplicate,
                               std::optional<T>& link_override) {
        // With 800 in the canonical entry and 1600 in the duplicate, the canonical entry keeps 800
        // and the link gets 1600. Equal values leave the override alone. Nothing is lost, so
        // nothing is logged.
        if (!duplicate) return;
        if (!canonical) {
            canonical = std::move(duplicate);
        } else if (!(*canonical == *duplicate)) {
            link_override = std::move(duplicate);
        }
    }

    template <class T>
    void value(std::string_view field, std::optional<T>& canonical, std::optional<T>&& duplicate) const {
        // For settings that have no override on a link: a differing duplicate value is dropped,
        // and the warning is its only trace.
        if (!duplicate) return;
        if (!canonical) {
            canonical = std::move(duplicate);
        } else if (!(*canonical == *duplicate)) {
            log::warn(IDENTITY_LOG_TARGET, VALUE_DIFFERS, {{"route_key", link_key_}, {"field", field}});
        }
    }

    template <class T>
    void list(std::string_view field, std::vector<T>& canonical, std::vector<T>&& duplicate) const {
        // An empty list counts as unset on either side. The comparison includes order, so the same
        // items in another order are logged as different.
        if (duplicate.empty()) return;
        if (canonical.empty()) {
            canonical = std::move(duplicate);
        } else if (canonical != duplicate) {
            log::warn(IDENTITY_LOG_TARGET, LIST_DIFFERS, {{"route_key", link_key_}, {"field", field}});
        }
    }

    // A ring left at its default takes the duplicate's whole ring.
    void ring(binding::ActionRingConfig& canonical, binding::ActionRingConfig&& duplicate) const {
        // A default-constructed ring stands for one that was never set up. A duplicate equal to it
        // has nothing to lose, so it is dropped without a warning.
        const binding::ActionRingConfig reference;
        if (canonical == reference) {
            canonical = std::move(duplicate);
        } else if (!(duplicate == reference) && !(canonical == duplicate)) {
            log::warn(IDENTITY_LOG_TARGET, RING_DIFFERS, {{"route_key", link_key_}, {"field", "action_ring"}});
        }
    }

  private:
    // Only a view: the string given to the constructor must outlive this object.
    std::string_view link_key_;
};

}  // namespace

// Folds the duplicate into the canonical entry and leaves the duplicate moved from. The link_key
// names the link through which the duplicate was known; settings that may differ per link end up
// in its overrides.
void merge_duplicate_device_entries(RawDeviceConfig& canonical, RawDeviceConfig&& duplicate,
                                    std::string_view link_key) {
    const Merge merge(link_key);
    // Links come first so that the lookup of link_key below also sees those of the duplicate. A
    // link that both hold stays as the canonical entry has it.
    for (auto& [key, link] : duplicate.links) canonical.links.try_emplace(key, std::move(link));

    merge.table("bindings", canonical.bindings, std::move(duplicate.bindings));
    merge.table("disabled_gestures", canonical.disabled_gestures, std::move(duplicate.disabled_gestures));
    merge.table("per_app_bindings", canonical.per_app_bindings, std::move(duplicate.per_app_bindings));
    merge.table("camera_profiles", canonical.camera_profiles, std::move(duplicate.camera_profiles));

    auto link_it = canonical.links.find(link_key);
    if (link_it == canonical.links.end())
        link_it = canonical.links.emplace(std::string(link_key), LinkConfig{}).first;
    // The reference is used by the steps below, so no link may be added to or removed from the
    // canonical entry after this point.
    LinkConfig& link = link_it->second;
    // Must run before the identity is moved further down, as it reads the capabilities out of it.
    if (duplicate.identity && !link.capabilities) link.capabilities = duplicate.identity->capabilities;

    Merge::override_value(canonical.dpi, std::move(duplicate.dpi), link.overrides.dpi);
    Merge::override_value(canonical.scroll_resolution, std::move(duplicate.scroll_resolution),
                          link.overrides.scroll_resolution);
    Merge::override_value(canonical.lighting, std::move(duplicate.lighting), link.overrides.lighting);
    Merge::override_value(canonical.smartshift, std::move(duplicate.smartshift), link.overrides.smartshift);
    // Only an inverted duplicate is worth an override; the canonical value never changes.
    if (duplicate.invert_scroll && !canonical.invert_scroll) link.overrides.invert_scroll = true;

    merge.value("light", canonical.light, std::move(duplicate.light));
    merge.value("camera_controls", canonical.camera_controls, std::move(duplicate.camera_controls));
    merge.value("camera_profile", canonical.camera_profile, std::move(duplicate.camera_profile));
    merge.value("thumbwheel_sensitivity", canonical.thumbwheel_sensitivity,
                std::move(duplicate.thumbwheel_sensitivity));
    merge.value("fn_lock", canonical.fn_lock, std::move(duplicate.fn_lock));
    merge.value("custom_name", canonical.custom_name, std::move(duplicate.custom_name));

    if (!canonical.identity) canonical.identity = std::move(duplicate.identity);

    merge.list("dpi_presets", canonical.dpi_presets, std::move(duplicate.dpi_presets));
    merge.list("host_switch_targets", canonical.host_switch_targets,
               std::move(duplicate.host_switch_targets));

    merge.ring(canonical.action_ring, std::move(duplicate.action_ring));

    // A device disabled in either entry stays disabled after the merge.
    canonical.enabled = canonical.enabled && duplicate.enabled;
}

}  // namespace quilmet::core::config
