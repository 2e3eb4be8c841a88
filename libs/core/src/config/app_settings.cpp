/*
 * Reads the application settings from a configuration value and gives back the stored words of
 * their enumerated fields. One record ties each key to a member and a reader, and one word table
 * per enumeration serves both reading and naming, so the two directions stay in step. The tables
 * and the record are function-local statics, built on first use and shared from then on. Vertical
 * scroll sensitivity has a range check of its own, whose typed error is turned into text and then
 * into a read error.
 */
#include "quilmet/core/config/app_settings.hpp"

namespace quilmet::core::config {

namespace {

// Used in both directions: the record's reader looks words up here and app_icon_word goes back
// from the value. A new enumerator needs a row, or it can be neither read nor named.
const Enumeration<AppIcon>& app_icons() {
    static const Enumeration<AppIcon> words{{"quilmet", AppIcon::Quilmet}, {"prism", AppIcon::Prism}};
    return words;
}
const Enumeration<AssetSource>& asset_sources() {
    static const Enumeration<AssetSource> words{{"automatic", AssetSource::Automatic},
                                                {"quilmet", AssetSource::Quilmet},
                                                {"cloudflare", AssetSource::Cloudflare},
                                                {"fastly", AssetSource::Fastly}};
    return words;
}
const Enumeration<Appearance>& appearances() {
    static const Enumeration<Appearance> words{
        {"system", Appearance::System}, {"light", Appearance::Light}, {"dark", Appearance::Dark}};
    return words;
}
// The words are the stored spelling, which differs from the enumerator for "extra_large". Changing
// one stops it from matching files already written with it.
const Enumeration<UiScale>& ui_scales() {
    static const Enumeration<UiScale> words{{"small", UiScale::Small},
                                            {"normal", UiScale::Normal},
                                            {"large", UiScale::Large},
                                            {"extra_large", UiScale::ExtraLarge}};
    return words;
}
const Enumeration<DeviceViewMode>& device_view_modes() {
    static const Enumeration<DeviceViewMode> words{{"grid", DeviceViewMode::Grid},
                                                   {"list", DeviceViewMode::List},
                                                   {"carousel", DeviceViewMode::Carousel}};
    return words;
}
const Enumeration<MouseProfileTarget>& mouse_profile_targets() {
    static const Enumeration<MouseProfileTarget> words{{"pointer", MouseProfileTarget::Pointer},
                                                       {"focused", MouseProfileTarget::Focused}};
    return words;
}

// A value without a row in the table gets the fallback given here, so a forgotten row shows up as
// a wrong word and not as an error.
template <class E>
std::string_view word_of(const Enumeration<E>& words, E value) {
    return words.word_of(value).value_or("");
}

// The number is first read as a byte and then checked against MIN and MAX. The range error holds
// only a kind, so this is the step where it gets its text and the position of the value.
ReadResult<VerticalScrollSensitivity> read_vertical_scroll_sensitivity(const Value& value) {
    auto raw = read_integer<std::uint8_t>(value);
    if (!raw) return err(std::move(raw).error());
    auto checked = validate_vertical_scroll_sensitivity(*raw);
    if (!checked)
        return err(TomlError::checked(fmt_vertical_scroll_sensitivity_error(checked.error()),
                                      "VerticalScrollSensitivity")
                       .set_position_if_none(value.position()));
    return *checked;
}

// The closure keeps a reference to the table, not a copy. That holds because the tables passed in
// are function-local statics; a temporary table would leave it dangling.
template <class E>
auto reader_of(const Enumeration<E>& words) {
    return [&words](const Value& v) { return words.read(v); };
}

// Each field is marked as defaulted, so a table may leave out any of them. Arrays are read through
// this record as well and carry no keys, so the order of the fields is part of the format: a field
// inserted in the middle would shift the places of all that follow.
const Record<AppSettings>& app_settings_record() {
    constexpr auto D = Presence::Defaulted;
    using S = AppSettings;
    static const auto record =
        Record<AppSettings>("AppSettings")
            .field("launch_at_login", &S::launch_at_login, read_bool, D)
            .field("check_for_updates", &S::check_for_updates, read_bool, D)
            .field("auto_install_updates", &S::auto_install_updates, read_bool, D)
            .field("update_prompt_seen", &S::update_prompt_seen, read_bool, D)
            .field("show_in_menu_bar", &S::show_in_menu_bar, read_bool, D)
            .field("capture_mouse_events", &S::capture_mouse_events, read_bool, D)
            .field("smooth_scroll", &S::smooth_scroll, read_bool, D)
            .field("vertical_scroll_sensitivity", &S::vertical_scroll_sensitivity,
                   read_vertical_scroll_sensitivity, D)
            .field("app_icon", &S::app_icon, reader_of(app_icons()), D)
            .field("auto_download_assets", &S::auto_download_assets, read_bool, D)
            .field("asset_source", &S::asset_source, reader_of(asset_sources()), D)
            .field("language", &S::language, read_string, D)
            .field("thumbwheel_sensitivity", &S::thumbwheel_sensitivity,
                   hid::deserialize_thumbwheel_sensitivity, D)
            .field("appearance", &S::appearance, reader_of(appearances()), D)
            .field("ui_scale", &S::ui_scale, reader_of(ui_scales()), D)
            .field("device_view_mode", &S::device_view_mode, reader_of(device_view_modes()), D)
            .field("theme_light", &S::theme_light, read_string, D)
            .field("theme_dark", &S::theme_dark, read_string, D)
            .field(
                "ui_radius", &S::ui_radius, [](const Value& v) { return read_integer<std::uint8_t>(v); }, D)
            .field("mouse_profile_target", &S::mouse_profile_target, reader_of(mouse_profile_targets()), D);
    return record;
}

}  // namespace

// This and the word functions below use the tables the readers use, so a word taken from here
// reads back as the same value.
std::string_view app_icon_word(AppIcon value) {
    return word_of(app_icons(), value);
}
std::string_view asset_source_word(AssetSource value) {
    return word_of(asset_sources(), value);
}
std::string_view appearance_word(Appearance value) {
    return word_of(appearances(), value);
}
std::string_view ui_scale_word(UiScale value) {
    return word_of(ui_scales(), value);
}
std::string_view device_view_mode_word(DeviceViewMode value) {
    return word_of(device_view_modes(), value);
}
std::string_view mouse_profile_target_word(MouseProfileTarget value) {
    return word_of(mouse_profile_targets(), value);
}

// Both bounds are inclusive. The wrapped type is built only after both tests, so a value obtained
// from here lies within MIN and MAX.
Result<VerticalScrollSensitivity, VerticalScrollSensitivityError> validate_vertical_scroll_sensitivity(
    std::uint8_t value) {
    using Kind = VerticalScrollSensitivityError::Kind;
    if (value < VerticalScrollSensitivity::MIN) return err(VerticalScrollSensitivityError{Kind::TooSmall});
    if (value > VerticalScrollSensitivity::MAX) return err(VerticalScrollSensitivityError{Kind::TooBig});
    return VerticalScrollSensitivity(value);
}

// The text names the bound that was crossed, not the rejected number. Any kind other than TooSmall
// gets the "too big" text, so a further kind would need a branch of its own.
std::string fmt_vertical_scroll_sensitivity_error(const VerticalScrollSensitivityError& error) {
    if (error.kind == VerticalScrollSensitivityError::Kind::TooSmall)
        return fmt::format(
            "VerticalScrollSensitivity is too small. The value must be greater or equal to {}.",
            VerticalScrollSensitivity::MIN);
    return fmt::format("VerticalScrollSensitivity is too big. The value must be less or equal to {}.",
                       VerticalScrollSensitivity::MAX);
}

// The number must stay within what the hid check accepts, because value() is taken without testing
// the result first.
hid::ThumbwheelSensitivity default_thumbwheel_sensitivity() {
    return hid::validate_thumbwheel_sensitivity(14).value();
}

ReadResult<AppSettings> visit_app_settings_map(const Value& value) {
    return app_settings_record().read(value);
}

ReadResult<AppSettings> visit_app_settings_seq(const Value& value) {
    return app_settings_record().read(value);
}

// Only arrays are singled out. Every other kind goes the map way, scalars included, and it is left
// to the record to deal with a value that is no table.
ReadResult<AppSettings> read_app_settings(const Value& value) {
    return value.kind() == ValueKind::Array ? visit_app_settings_seq(value) : visit_app_settings_map(value);
}

}  // namespace quilmet::core::config
