/*
 * Builds the set of simulated HID nodes, either from a TOML description or from a built-in
 * default, and attaches them to a SimHardware. Control starts in start_sim_hardware, which gets a
 * DeviceSet from the environment's file or from default_device_set, and then hands it to
 * attach_device_set. For a file, parse_device_set parses the text and read_set walks its
 * receivers, direct devices and lights, each through a Table that checks keys and remembers its
 * path for error messages. The readers report bad input by throwing Invalid, which
 * parse_device_set turns into an error Result. Device readers start from a profile or the struct
 * defaults and overwrite what the description names.
 */
#include "quilmet/platform/sim/hidpp/device_set.hpp"

#include "quilmet/platform/sim/control_channel.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "quilmet/runtime/toml_nesting.hpp"

namespace quilmet::platform::sim::hidpp {

namespace {

constexpr std::uint16_t kLogitech = 0x046D;
// These two ids are the fallbacks when a receiver table gives no product_id, chosen by its family.
// The Bolt one also serves the built-in set.
constexpr std::uint16_t kBoltProduct = 0xC548;
constexpr std::uint16_t kUnifyingProduct = 0xC52B;

// The result holds the characters alone, with no terminator, so its size is the text's length.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

PropertyMap node_properties(std::uint16_t product_id, std::uint16_t usage_page, std::uint16_t usage,
                            std::string product, const std::string& serial) {
    auto props = hid_properties(kLogitech, product_id, usage_page, usage, std::move(product), 20);
    props["Manufacturer"] = std::string("Logitech");
    // An empty serial leaves the property out altogether, so a node without a serial has no
    // SerialNumber key rather than an empty one.
    if (!serial.empty()) props["SerialNumber"] = serial;
    return props;
}

// A table being read: unknown keys are refused so that a typo does not pass silently.
struct Invalid {
    // Already carries the path of the offending table or key, because parse_device_set passes it
    // on without adding a position.
    std::string message;
};

// A checked view of one TOML table together with its dotted path from the root. It owns the path
// but only refers to the table, so the parsed tree must outlive it.
class Table {
public:
    // The whole table is checked here, before a value is read. A key that a reader asks for must
    // therefore also be in the list its caller passes, or a description that uses it is refused.
    Table(const toml::table& table, std::string path, const std::vector<std::string_view>& keys)
        : table_(table), path_(std::move(path)) {
        for (const auto& [key, value] : table) {
            if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
                fail(fmt::format("unknown key \"{}\"", key.str()));
            }
        }
    }

    // Throws with the path in front, as in "receiver[0].slot[1]: slot: missing". Being noreturn,
    // it lets callers use a pointer right after the check that calls it, and lets functions that
    // return a value end on it.
    [[noreturn]] void fail(std::string_view what) const {
        throw Invalid{fmt::format("{}: {}", path_, what)};
    }
    bool has(std::string_view key) const { return table_.contains(key); }
    const toml::node* get(std::string_view key) const { return table_.get(key); }
    std::string path(std::string_view key) const { return fmt::format("{}.{}", path_, key); }

    // The fallback is used only when the key is absent and is not range checked. A key that is
    // present with the wrong type or range is an error and never falls back.
    template <class T>
    T number(std::string_view key, T fallback) const {
        const auto* node = table_.get(key);
        if (node == nullptr) return fallback;
        return checked<T>(*node, path(key));
    }
    // Converts a node to the unsigned type T without losing bits. It is static and takes the path
    // as text so that array elements, which have no key of their own, can use it too.
    template <class T>
    static T checked(const toml::node& node, const std::string& where) {
        // There is no conversion between TOML types here: a float such as 1.0 or a quoted "1"
        // gives null and is refused.
        const auto* v = node.as_integer();
        if (v == nullptr) throw Invalid{fmt::format("{}: expected an integer", where)};
        const auto n = v->get();
        // The sign is tested first, so the cast to unsigned sees only non-negative values. For
        // std::uint8_t, 255 passes and 256 is refused instead of wrapping to 0.
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
            throw Invalid{fmt::format("{}: {} is out of range", where, n)};
        }
        return static_cast<T>(n);
    }
    bool boolean(std::string_view key, bool fallback) const {
        const auto* node = table_.get(key);
        if (node == nullptr) return fallback;
        if (!node->is_boolean()) fail(fmt::format("{}: expected true or false", key));
        return node->as_boolean()->get();
    }
    std::string text(std::string_view key, std::string fallback = {}) const {
        const auto* node = table_.get(key);
        if (node == nullptr) return fallback;
        if (!node->is_string()) fail(fmt::format("{}: expected a string", key));
        return node->as_string()->get();
    }
    // Unlike number and text, this has no fallback: an absent key fails just like a wrong type, so
    // callers with an optional key test has first. The reference points into the parsed tree.
    const toml::array& array(std::string_view key) const {
        const auto* node = table_.get(key);
        if (node == nullptr || !node->is_array()) fail(fmt::format("{}: expected an array", key));
        return *node->as_array();
    }
    // The new Table checks its own keys and extends the path, so an error deep inside reads like
    // "receiver[0].slot[0].device.battery: ...".
    Table sub(std::string_view key, const std::vector<std::string_view>& keys) const {
        const auto* node = table_.get(key);
        if (node == nullptr || !node->is_table()) fail(fmt::format("{}: expected a table", key));
        return Table(*node->as_table(), path(key), keys);
    }
    // Reads a list of integers and names the exact element on failure, as in
    // "receiver[0].uid_bytes[3]: 256 is out of range". The length is not checked here; callers
    // that need a fixed size test it themselves.
    template <class T>
    std::vector<T> numbers(std::string_view key) const {
        std::vector<T> out;
        const auto& arr = array(key);
        for (std::size_t i = 0; i < arr.size(); ++i) out.push_back(checked<T>(arr[i], fmt::format("{}[{}]", path(key), i)));
        return out;
    }

private:
    // Refers into the root table that parse_device_set holds until read_set has returned.
    const toml::table& table_;
    std::string path_;
};

// Collects the tables under a root key written as [[key]]. An absent key gives an empty list,
// while a single [key] table is refused. The pointers refer into root and must not outlive it.
std::vector<const toml::table*> tables_of(const toml::table& root, std::string_view key) {
    std::vector<const toml::table*> out;
    const auto* node = root.get(key);
    if (node == nullptr) return out;
    const auto* arr = node->as_array();
    if (arr == nullptr) throw Invalid{fmt::format("{}: expected an array of tables ([[{}]])", key, key)};
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const auto* t = (*arr)[i].as_table();
        if (t == nullptr) throw Invalid{fmt::format("{}[{}]: expected a table", key, i)};
        out.push_back(t);
    }
    return out;
}

// There is no default form, so an absent key is refused like a wrong word. Callers test has first
// and leave the device's own value alone when the key is missing.
Form read_form(const Table& t, std::string_view key) {
    const auto form = t.text(key);
    if (form == "short") return Form::Short;
    if (form != "long") t.fail(fmt::format("{}: expected \"short\" or \"long\"", key));
    return Form::Long;
}

// The table is passed only so that an unknown word can be reported with its path. The function
// ends on fail, which does not return, so no fault value is made up for a bad word.
SettingFault read_setting_fault(const Table& t, const std::string& word) {
    static const std::vector<std::pair<std::string_view, SettingFault>> kWords = {
        {"busy", SettingFault::Busy},
        {"invalid_argument", SettingFault::InvalidArgument},
        {"hardware_error", SettingFault::HardwareError},
        {"undecodable", SettingFault::Undecodable},
        {"applied_undecodable", SettingFault::AppliedUndecodable}};
    for (const auto& [w, fault] : kWords) {
        if (w == word) return fault;
    }
    t.fail("fault: expected busy, invalid_argument, hardware_error, undecodable or applied_undecodable");
}

// Merges into settings that already hold the profile's or the struct's values. Each number falls
// back to the current value, so a table such as smartshift = { mode = 1 } changes the mode and
// leaves the other four fields as they were.
void read_settings(const Table& t, SettingsState& s) {
    if (t.has("adjustable_dpi")) {
        auto a = t.sub("adjustable_dpi", {"dpi", "default_dpi"});
        s.adjustable_dpi.dpi = a.number<std::uint16_t>("dpi", s.adjustable_dpi.dpi);
        s.adjustable_dpi.default_dpi = a.number<std::uint16_t>("default_dpi", s.adjustable_dpi.default_dpi);
    }
    if (t.has("smartshift")) {
        auto a = t.sub("smartshift", {"mode", "auto_disengage", "default_auto_disengage", "torque", "default_torque"});
        auto& x = s.smartshift;
        x.mode = a.number<std::uint8_t>("mode", x.mode);
        x.auto_disengage = a.number<std::uint8_t>("auto_disengage", x.auto_disengage);
        x.default_auto_disengage = a.number<std::uint8_t>("default_auto_disengage", x.default_auto_disengage);
        x.torque = a.number<std::uint8_t>("torque", x.torque);
        x.default_torque = a.number<std::uint8_t>("default_torque", x.default_torque);
    }
    // This is a plain number and not a table, so it needs no has test: the fallback writes the
    // current value back.
    s.wheel_mode = t.number<std::uint8_t>("wheel_mode", s.wheel_mode);
    if (t.has("haptics")) {
        auto a = t.sub("haptics", {"enabled", "level", "extra"});
        s.haptics.enabled = a.number<std::uint8_t>("enabled", s.haptics.enabled);
        s.haptics.level = a.number<std::uint8_t>("level", s.haptics.level);
        s.haptics.extra = a.number<std::uint8_t>("extra", s.haptics.extra);
    }
    if (t.has("hosts")) {
        auto a = t.sub("hosts", {"count", "current"});
        s.hosts.count = a.number<std::uint8_t>("count", s.hosts.count);
        s.hosts.current = a.number<std::uint8_t>("current", s.hosts.current);
    }
    if (t.has("fn_inversion")) {
        auto a = t.sub("fn_inversion", {"state", "default", "hosts"});
        auto& f = s.fn_inversion;
        f.state = a.number<std::uint8_t>("state", f.state);
        f.default_state = a.number<std::uint8_t>("default", f.default_state);
        // The list replaces the earlier host states as a whole; it is not merged entry by entry.
        if (a.has("hosts")) f.host_states = a.numbers<std::uint8_t>("hosts");
    }
    if (t.has("faults")) {
        // A faults key replaces whatever list was there, so an empty array removes all faults.
        s.faults.clear();
        const auto& arr = t.array("faults");
        for (std::size_t i = 0; i < arr.size(); ++i) {
            const auto where = fmt::format("{}[{}]", t.path("faults"), i);
            const auto* ft = arr[i].as_table();
            if (ft == nullptr) throw Invalid{where + ": expected a table"};
            Table f(*ft, where, {"feature", "function", "fault", "times"});
            // These three are checked up front, so the fallback of 0 further down can take effect
            // only for times.
            if (!f.has("feature") || !f.has("function") || !f.has("fault")) f.fail("feature, function and fault are required");
            const auto function = f.number<std::uint8_t>("function", 0);
            // The number reader alone would let 255 through. A HID++ 2.0 request carries the
            // function in four bits, hence the limit of 15.
            if (function > 15) f.fail("function: expected 0 to 15");
            s.faults.push_back(SettingFaultSwitch{f.number<std::uint16_t>("feature", 0), function,
                                                  read_setting_fault(f, f.text("fault")), f.number<unsigned>("times", 0)});
        }
    }
}

// Builds a device in two layers: the named profile first, then each key that is present on top of
// it. The profile must come first because it is assigned over the whole spec and would wipe
// earlier overrides. Scalars are overridden one by one, while lists such as features, gestures and
// controls are replaced whole.
DeviceSpec read_device(const Table& t) {
    DeviceSpec d;
    const auto profile = t.text("profile", "bare");
    if (profile == "mouse") {
        d = mouse_profile();
    } else if (profile == "keyboard") {
        d = keyboard_profile();
    } else if (profile != "bare") {
        t.fail(fmt::format("profile: unknown profile \"{}\"", profile));
    }
    // The key has the opposite sense to the field, so it is negated twice. Without the key, the
    // fallback !d.hidpp20 is negated back and the profile's value stays; hidpp10 = true gives
    // hidpp20 = false.
    d.hidpp20 = !t.boolean("hidpp10", !d.hidpp20);
    if (t.has("protocol")) {
        auto v = t.numbers<std::uint8_t>("protocol");
        if (v.size() != 2) t.fail("protocol: expected [major, minor]");
        d.protocol_major = v[0];
        d.protocol_minor = v[1];
    }
    if (t.has("features")) {
        d.features.clear();
        const auto& arr = t.array("features");
        for (std::size_t i = 0; i < arr.size(); ++i) {
            const auto where = fmt::format("{}[{}]", t.path("features"), i);
            // An entry may be a table or a bare integer. The bare 0x2201 means the same as { id =
            // 0x2201 }, with type and version 0.
            if (const auto* ft = arr[i].as_table()) {
                Table f(*ft, where, {"id", "type", "version"});
                if (!f.has("id")) f.fail("id: missing");
                d.features.push_back(FeatureSpec{f.number<std::uint16_t>("id", 0), f.number<std::uint8_t>("type", 0),
                                                 f.number<std::uint8_t>("version", 0)});
            } else {
                d.features.push_back(FeatureSpec{Table::checked<std::uint16_t>(arr[i], where), 0, 0});
            }
        }
        // 255 is the largest count that fits in one byte. The test comes after the loop, so it
        // counts entries of both styles.
        if (d.features.size() > 255) t.fail("features: at most 255");
    }
    if (t.has("reply_form")) d.reply_form = read_form(t, "reply_form");
    if (t.has("error_form")) d.error_form = read_form(t, "error_form");
    if (t.has("answer_index")) d.answer_index = t.number<std::uint8_t>("answer_index", 0);
    if (t.has("name")) d.name = text_bytes(t.text("name"));
    // Read after name, so the bytes win when both keys are given. They allow names that a TOML
    // string cannot hold, since TOML text must be valid UTF-8.
    if (t.has("name_bytes")) d.name = t.numbers<std::uint8_t>("name_bytes");
    d.device_type = t.number<std::uint8_t>("type", d.device_type);
    auto& info = d.information;
    info.entity_count = t.number<std::uint8_t>("entity_count", info.entity_count);
    if (t.has("unit_id")) {
        const auto u = t.number<std::uint32_t>("unit_id", 0);
        // Splits the number with its highest byte first: 0x5A110001 becomes 5A 11 00 01, the same
        // order in which the profiles write their unit ids.
        info.unit_id = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16 & 0xFF),
                        static_cast<std::uint8_t>(u >> 8 & 0xFF), static_cast<std::uint8_t>(u & 0xFF)};
    }
    if (t.has("transports")) {
        // Starts from no transports, so the list replaces the profile's mask instead of adding to
        // it. For example, btle and equad give 0x02 | 0x04 = 0x06, and a repeated name changes
        // nothing.
        info.transports = 0;
        const auto& arr = t.array("transports");
        for (std::size_t i = 0; i < arr.size(); ++i) {
            // A non-string entry gives an empty optional, which equals none of the names and so
            // ends in the error branch.
            const auto name = arr[i].value<std::string>();
            if (name == "usb") {
                info.transports |= 0x08;
            } else if (name == "equad") {
                info.transports |= 0x04;
            } else if (name == "btle") {
                info.transports |= 0x02;
            } else if (name == "bluetooth") {
                info.transports |= 0x01;
            } else {
                t.fail(fmt::format("transports[{}]: expected usb, equad, btle or bluetooth", i));
            }
        }
    }
    if (t.has("model_ids")) {
        auto v = t.numbers<std::uint16_t>("model_ids");
        // The copy below has no bounds check of its own, so the exact count must be settled here.
        if (v.size() != 3) t.fail("model_ids: expected three ids");
        std::copy(v.begin(), v.end(), info.model_ids.begin());
    }
    info.extended_model_id = t.number<std::uint8_t>("extended_model_id", info.extended_model_id);
    if (t.has("serial") || t.has("serial_bytes")) {
        // When both keys are given, serial_bytes is used and serial is not read.
        const auto s = t.has("serial_bytes") ? t.numbers<std::uint8_t>("serial_bytes") : text_bytes(t.text("serial"));
        // Must come before the copy, which would otherwise write past the 12-byte array. A shorter
        // serial keeps zero bytes at its end, because the array starts zeroed.
        if (s.size() > 12) t.fail("serial: at most 12 bytes");
        std::array<std::uint8_t, 12> serial{};
        std::copy(s.begin(), s.end(), serial.begin());
        info.serial = serial;
    }
    if (t.has("battery")) {
        auto b = t.sub("battery", {"percent", "level", "status"});
        // The battery is built anew and not merged with the profile. With the mouse profile, {
        // percent = 50 } gives level 0x08 and status 0, not the profile's level 0x04. The three
        // battery and measurement tables below work the same way.
        d.unified_battery = {b.number<std::uint8_t>("percent", 0), b.number<std::uint8_t>("level", 0x08),
                             b.number<std::uint8_t>("status", 0)};
    }
    if (t.has("battery_status")) {
        auto b = t.sub("battery_status", {"percent", "next_level", "status"});
        d.battery_status = {b.number<std::uint8_t>("percent", 0), b.number<std::uint8_t>("next_level", 0),
                            b.number<std::uint8_t>("status", 0)};
    }
    if (t.has("battery_voltage")) {
        auto b = t.sub("battery_voltage", {"millivolts", "flags"});
        d.battery_voltage = {b.number<std::uint16_t>("millivolts", 0), b.number<std::uint8_t>("flags", 0)};
    }
    if (t.has("adc_measurement")) {
        auto b = t.sub("adc_measurement", {"millivolts", "flags"});
        d.adc_measurement = {b.number<std::uint16_t>("millivolts", 0), b.number<std::uint8_t>("flags", 0)};
    }
    if (t.has("hires_wheel")) {
        auto v = t.numbers<std::uint8_t>("hires_wheel");
        // Exactly four, because the copy below writes as many bytes as were read.
        if (v.size() != 4) t.fail("hires_wheel: expected four bytes");
        std::copy(v.begin(), v.end(), d.hires_wheel.begin());
    }
    if (t.has("gestures")) {
        d.gestures.clear();
        const auto& arr = t.array("gestures");
        for (std::size_t i = 0; i < arr.size(); ++i) {
            const auto where = fmt::format("{}[{}]", t.path("gestures"), i);
            const auto* pair = arr[i].as_array();
            if (pair == nullptr || pair->size() != 2) throw Invalid{where + ": expected [type, value]"};
            // Both halves are reported under the pair's path, so an error names the gesture entry
            // and not which of its two values was wrong.
            d.gestures.emplace_back(Table::checked<std::uint8_t>((*pair)[0], where),
                                    Table::checked<std::uint8_t>((*pair)[1], where));
        }
    }
    if (t.has("controls")) {
        d.controls.clear();
        const auto& arr = t.array("controls");
        for (std::size_t i = 0; i < arr.size(); ++i) {
            const auto where = fmt::format("{}[{}]", t.path("controls"), i);
            const auto* ct = arr[i].as_table();
            if (ct == nullptr) throw Invalid{where + ": expected a table"};
            Table c(*ct, where, {"cid", "task", "flags", "position", "group", "group_mask", "additional_flags"});
            // The values are passed by position, so their order must follow the fields of
            // ReprogControl. Fields left out of the table become 0.
            d.controls.push_back(ReprogControl{c.number<std::uint16_t>("cid", 0), c.number<std::uint16_t>("task", 0),
                                               c.number<std::uint8_t>("flags", 0), c.number<std::uint8_t>("position", 0),
                                               c.number<std::uint8_t>("group", 0), c.number<std::uint8_t>("group_mask", 0),
                                               c.number<std::uint8_t>("additional_flags", 0)});
        }
    }
    if (t.has("dpi_list")) d.dpi_list = t.numbers<std::uint16_t>("dpi_list");
    if (t.has("extended_dpi")) {
        auto e = t.sub("extended_dpi", {"caps", "dpi_x", "extra_x", "dpi_y", "extra_y", "lod"});
        auto& x = d.extended_dpi;
        if (e.has("caps")) x.caps = e.numbers<std::uint16_t>("caps");
        x.dpi_x = e.number<std::uint16_t>("dpi_x", x.dpi_x);
        x.extra_x = e.number<std::uint16_t>("extra_x", x.extra_x);
        x.dpi_y = e.number<std::uint16_t>("dpi_y", x.dpi_y);
        x.extra_y = e.number<std::uint16_t>("extra_y", x.extra_y);
        x.lod = e.number<std::uint8_t>("lod", x.lod);
    }
    // Reads further keys from this same table, which is why kDeviceKeys also lists the settings
    // keys.
    read_settings(t, d.settings);
    return d;
}

// The keys allowed in a device table, shared by receiver slots, direct devices and pairable
// devices. A key newly read by read_device or read_settings must be added here too, or Table
// refuses it before it is read.
const std::vector<std::string_view> kDeviceKeys = {
    "profile", "hidpp10", "protocol", "features", "reply_form", "error_form", "answer_index", "name", "name_bytes", "type", "entity_count",
    "unit_id", "transports", "model_ids", "extended_model_id", "serial", "serial_bytes", "battery", "battery_status", "battery_voltage", "adc_measurement",
    "hires_wheel", "gestures", "controls", "dpi_list", "extended_dpi", "adjustable_dpi", "smartshift", "wheel_mode",
    "haptics", "hosts", "fn_inversion", "faults"};

// Turns eight hexadecimal digits into four bytes in the order written: "5A1C0001" gives 5A 1C 00
// 01.
Bytes parse_unifying_uid(const Table& t, const std::string& text) {
    if (text.size() != 8) t.fail("uid: expected 8 hexadecimal digits");
    // Digits only: strtoul alone would also take a sign or a leading blank.
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        t.fail("uid: expected 8 hexadecimal digits");
    }
    Bytes out;
    for (std::size_t i = 0; i < 8; i += 2) {
        // Each pair was checked to be hexadecimal digits, so the result lies between 0 and 255 and
        // strtoul has no failure to report.
        out.push_back(static_cast<std::uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// A device the receiver discovers when pairing starts.
PairingDevice read_pairable(const Table& t, std::uint16_t discovery_id) {
    PairingDevice d;
    d.discovery_id = discovery_id;
    // Colons are dropped before checking, so "aa:bb:cc:dd:ee:ff" and "aabbccddeeff" mean the same
    // address.
    std::string digits;
    for (char c : t.text("address")) {
        if (c != ':') digits += c;
    }
    // Exactly 12 digits make the six two-digit slices below complete; the last one starts at
    // position 10.
    if (digits.size() != 12 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        t.fail("address: expected 12 hexadecimal digits (\"aa:bb:cc:dd:ee:ff\")");
    }
    for (std::size_t i = 0; i < 6; ++i) {
        d.address[i] = static_cast<std::uint8_t>(std::strtoul(digits.substr(i * 2, 2).c_str(), nullptr, 16));
    }
    d.product_id = t.number<std::uint16_t>("product_id", 0);
    const auto kind = t.text("kind", "mouse");
    if (kind == "mouse") {
        d.kind_byte = 2;
    } else if (kind == "keyboard") {
        d.kind_byte = 1;
    } else {
        t.fail("kind: expected \"mouse\" or \"keyboard\"");
    }
    d.name = text_bytes(t.text("name", kind == "mouse" ? "Sim Mouse" : "Sim Keyboard"));
    if (t.has("passkey")) {
        const auto passkey = t.text("passkey");
        // The passkey must be a quoted string, which keeps leading zeros: "012345" stays six
        // characters, where a number would lose the first.
        if (passkey.empty() || passkey.size() > 6 ||
            !std::all_of(passkey.begin(), passkey.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            t.fail("passkey: expected 1 to 6 digits");
        }
        d.passkey = text_bytes(passkey);
        // Read only when a passkey is given; passkey_entry without one passes the key check but
        // has no effect.
        d.passkey_entry = t.boolean("passkey_entry", true);
    }
    // A device table replaces the kind's profile and does not build on it. It starts from the bare
    // device unless it names a profile itself.
    d.device = t.has("device") ? read_device(t.sub("device", kDeviceKeys))
                               : (kind == "mouse" ? mouse_profile() : keyboard_profile());
    return d;
}

// Reads one receiver with its paired slots and the devices it can discover. The family is settled
// first, because the default product id and the form of the uid depend on it.
NodeDescription read_receiver(const Table& t) {
    ReceiverSpec r;
    const auto family = t.text("family", "bolt");
    if (family == "bolt") {
        r.family = ReceiverFamily::Bolt;
    } else if (family == "unifying") {
        r.family = ReceiverFamily::Unifying;
    } else {
        t.fail("family: expected \"bolt\" or \"unifying\"");
    }
    const bool bolt = r.family == ReceiverFamily::Bolt;
    const auto product_id = t.number<std::uint16_t>("product_id", bolt ? kBoltProduct : kUnifyingProduct);
    if (bolt) {
        r.uid = t.has("uid_bytes") ? t.numbers<std::uint8_t>("uid_bytes") : text_bytes(t.text("uid", "QMSIMBOLT0000001"));
        if (r.uid.size() > 16) t.fail("uid: at most 16 bytes");
        // Brings every Bolt uid to 16 bytes by adding zeros at the end. The length check above
        // must come first, since resize would silently cut a longer one.
        r.uid.resize(16, 0);
    } else {
        r.uid = parse_unifying_uid(t, t.text("uid", "5A1C0001"));
    }
    if (t.has("pairing_count")) r.pairing_count = t.number<std::uint8_t>("pairing_count", 0);
    // The flag is only ever set here; false or an absent key leaves the default flags alone.
    if (t.boolean("notifications_enabled", false)) r.notification_flags[1] = 0x01;
    r.arrival_spacing = std::chrono::milliseconds(t.number<std::uint32_t>("arrival_spacing_ms", 100));
    r.announce_only_when_enabled = t.boolean("announce_only_when_enabled", false);
    r.arrival_before_ack = t.boolean("arrival_before_ack", false);
    // "error" needs no branch because it means the spec's defaults. "silence" changes how the
    // receiver answers for an offline device, while "connect_fail" keeps the kind of answer and
    // changes only the error code.
    const auto offline = t.text("offline", "error");
    if (offline == "silence") {
        r.offline_answer = OfflineAnswer::Silence;
    } else if (offline == "connect_fail") {
        r.offline_error = kErrConnectFail;
    } else if (offline != "error") {
        t.fail("offline: expected \"error\", \"connect_fail\" or \"silence\"");
    }
    if (const auto* slots = t.get("slot")) {
        const auto* arr = slots->as_array();
        if (arr == nullptr) t.fail("slot: expected an array of tables ([[receiver.slot]])");
        for (std::size_t i = 0; i < arr->size(); ++i) {
            const auto where = fmt::format("{}[{}]", t.path("slot"), i);
            const auto* st = (*arr)[i].as_table();
            if (st == nullptr) throw Invalid{where + ": expected a table"};
            Table s(*st, where,
                    {"slot", "kind", "wpid", "online", "encrypted", "unit_id", "name", "name_bytes", "name_length", "device"});
            if (!s.has("slot")) s.fail("slot: missing");
            const auto n = s.number<std::uint8_t>("slot", 0);
            // Slots are numbered from 1 in the description but stored from 0, so this check also
            // keeps the index n - 1 within 0 to 5.
            if (n < 1 || n > 6) s.fail("slot: expected 1 to 6");
            // An entry that is already filled means the same number was used before. It is
            // refused, since the later table would otherwise replace the earlier one unnoticed.
            if (r.slots[n - 1]) s.fail(fmt::format("slot: slot {} is described twice", n));
            SlotSpec slot;
            slot.kind = s.number<std::uint8_t>("kind", 0);
            if (slot.kind > 15) s.fail("kind: expected 0 to 15");
            slot.wpid = s.number<std::uint16_t>("wpid", 0);
            slot.online = s.boolean("online", true);
            slot.encrypted = s.boolean("encrypted", true);
            slot.unit_id = s.number<std::uint32_t>("unit_id", 0);
            slot.name = s.has("name_bytes") ? s.numbers<std::uint8_t>("name_bytes") : text_bytes(s.text("name"));
            // Taken as given and not compared with the name's real size, so the two may differ.
            if (s.has("name_length")) slot.name_length = s.number<std::uint8_t>("name_length", 0);
            // The slot's kind, wpid, unit id and name are not derived from this table. A
            // description that wants them to agree with the device must state them in both places.
            if (s.has("device")) slot.device = read_device(s.sub("device", kDeviceKeys));
            r.slots[n - 1] = std::move(slot);
        }
    }
    if (t.has("pairing_slot")) {
        r.pairing.slot = t.number<std::uint8_t>("pairing_slot", 0);
        if (r.pairing.slot < 1 || r.pairing.slot > 6) t.fail("pairing_slot: expected 1 to 6");
    }
    if (const auto* pairable = t.get("pairable")) {
        const auto* arr = pairable->as_array();
        if (arr == nullptr) t.fail("pairable: expected an array of tables ([[receiver.pairable]])");
        for (std::size_t i = 0; i < arr->size(); ++i) {
            const auto where = fmt::format("{}[{}]", t.path("pairable"), i);
            const auto* pt = (*arr)[i].as_table();
            if (pt == nullptr) throw Invalid{where + ": expected a table"};
            // Discovery ids follow the order of the tables and start at 1, so the first pairable
            // device gets 1 and the second 2.
            r.pairing.devices.push_back(read_pairable(
                Table(*pt, where, {"address", "product_id", "kind", "name", "passkey", "passkey_entry", "device"}),
                static_cast<std::uint16_t>(i + 1)));
        }
    }
    return NodeDescription{node_properties(product_id, 0xFF00, 0x0002, t.text("product", "USB Receiver"), t.text("serial")),
                           std::move(r)};
}

// Reads a device attached without a receiver. The outer table describes the HID node as the system
// lists it, and the required device table describes what answers behind it.
NodeDescription read_direct(const Table& t) {
    if (!t.has("device")) t.fail("device: missing");
    auto device = read_device(t.sub("device", kDeviceKeys));
    return NodeDescription{node_properties(t.number<std::uint16_t>("product_id", 0xB034),
                                           t.number<std::uint16_t>("usage_page", 0xFF43),
                                           t.number<std::uint16_t>("usage", 0x0202),
                                           t.text("product", "Sim HID++ device"), t.text("serial")),
                           std::move(device)};
}

// A light is one node, or two when vendor_interface is set. Both share product id, name and serial
// and differ only in usage, 0x0202 against 0x0602. The second has no model behind it and is later
// attached as list-only.
void add_light(DeviceSet& set, std::uint16_t product_id, std::string product, const std::string& serial,
               bool vendor_interface) {
    set.nodes.push_back(NodeDescription{node_properties(product_id, 0xFF43, 0x0202, product, serial), LitraLightSpec{}});
    if (vendor_interface) {
        set.nodes.push_back(NodeDescription{node_properties(product_id, 0xFF43, 0x0602, product, serial), ListOnly{}});
    }
}

// Nodes come out as receivers, then direct devices, then lights, whatever their order in the text,
// and attach_device_set keeps that order. A document with none of the three keys gives an empty
// set, not the default one.
DeviceSet read_set(const toml::table& root) {
    // Built only for its key check: a misspelt top-level key would otherwise be skipped, because
    // tables_of treats an absent key as an empty list.
    Table top(root, "device set", {"receiver", "direct", "light"});
    DeviceSet set;
    for (std::size_t i = 0; const auto* t : tables_of(root, "receiver")) {
        set.nodes.push_back(read_receiver(Table(*t, fmt::format("receiver[{}]", i++),
                                                {"family", "product_id", "product", "serial", "uid", "uid_bytes", "pairing_count",
                                                 "notifications_enabled", "arrival_spacing_ms",
                                                 "announce_only_when_enabled", "arrival_before_ack", "offline",
                                                 "slot", "pairing_slot", "pairable"})));
    }
    for (std::size_t i = 0; const auto* t : tables_of(root, "direct")) {
        set.nodes.push_back(read_direct(Table(*t, fmt::format("direct[{}]", i++),
                                              {"product_id", "usage_page", "usage", "product", "serial", "device"})));
    }
    for (std::size_t i = 0; const auto* t : tables_of(root, "light")) {
        Table l(*t, fmt::format("light[{}]", i++), {"product_id", "product", "serial", "vendor_interface"});
        add_light(set, l.number<std::uint16_t>("product_id", 0xC900), l.text("product", "Litra Glow"), l.text("serial"),
                  l.boolean("vendor_interface", true));
    }
    return set;
}

}  // namespace

// Used by the built-in set, by profile = "mouse" and by pairable mice without a device table, so a
// change here reaches all three.
DeviceSpec mouse_profile() {
    DeviceSpec d;
    d.features = {{feature::kFeatureSet, 0, 0},       {feature::kDeviceInformation, 0, 4},
                  {feature::kDeviceTypeAndName, 0, 3}, {feature::kUnifiedBattery, 0, 3},
                  {feature::kReprogControls5, 0, 6},   {feature::kWirelessDeviceStatus, 0, 0},
                  {feature::kAdjustableDpi, 0, 0},     {feature::kHiResWheel, 0, 1},
                  {feature::kGestures2, 0, 0},         {feature::kSmartShiftWheelEnhanced, 0, 0},
                  {feature::kHapticFeedback, 0, 0}};
    d.name = text_bytes("Sim Mouse");
    // Not the same numbering as the kind used for slots and pairing: here a mouse is 3 and a
    // keyboard 0, there a mouse is 2 and a keyboard 1.
    d.device_type = 3;
    d.information.unit_id = {0x5A, 0x11, 0x00, 0x01};
    d.information.transports = 0x06;  // btle, equad
    d.information.model_ids = {0xB034, 0x4082, 0x0000};
    d.information.serial = std::array<std::uint8_t, 12>{'S', 'I', 'M', 'M', 'O', 'U', 'S', 'E', '0', '0', '0', '1'};
    d.unified_battery = {80, 0x04, 0};
    // The columns are cid, task, flags, position, group, group mask and additional flags, as in
    // the controls tables that read_device reads.
    d.controls = {{0x0050, 0x0038, 0x00, 1, 1, 0, 0},    {0x0051, 0x0039, 0x00, 2, 1, 0, 0},
                  {0x0052, 0x003A, 0x31, 3, 2, 0x03, 0x00}, {0x0053, 0x003C, 0x31, 4, 2, 0x03, 0x00},
                  {0x0056, 0x003E, 0x31, 5, 2, 0x03, 0x00}, {0x00C3, 0x00A9, 0x31, 0, 3, 0x07, 0x01}};
    // In a HID++ DPI list, an entry with its top three bits set is a step and not a resolution.
    // 0xE000 | 100 = 0xE064 therefore makes this the range from 400 to 4000 in steps of 100.
    d.dpi_list = {400, 0xE000 | 100, 4000};
    d.gestures = {{0x80, 0x01}, {0x01, 0x00}};
    return d;
}

// The keyboard counterpart of mouse_profile. DPI list, gestures and wheel data are not set, so
// they keep the defaults of DeviceSpec.
DeviceSpec keyboard_profile() {
    DeviceSpec d;
    d.features = {{feature::kFeatureSet, 0, 0},
                  {feature::kDeviceInformation, 0, 4},
                  {feature::kDeviceTypeAndName, 0, 3},
                  {feature::kUnifiedBattery, 0, 3},
                  {feature::kChangeHost, 0, 1},
                  {feature::kReprogControls5, 0, 6},
                  {feature::kWirelessDeviceStatus, 0, 0},
                  {feature::kHostsInfo, 0, 2},
                  {feature::kFnInversionForMultiHostDevices, 0, 0},
                  {feature::kBacklight2, 0, 0}};
    d.name = text_bytes("Sim Keyboard");
    d.device_type = 0;
    d.information.unit_id = {0x5A, 0x22, 0x00, 0x02};
    d.information.transports = 0x06;
    d.information.model_ids = {0xB35B, 0x4088, 0x0000};
    d.information.serial = std::array<std::uint8_t, 12>{'S', 'I', 'M', 'K', 'E', 'Y', 'B', 'D', '0', '0', '0', '2'};
    d.unified_battery = {60, 0x04, 0};
    d.controls = {{0x00D1, 0x00AE, 0x20, 0, 0, 0, 0}, {0x00D2, 0x00AF, 0x20, 0, 0, 0, 0},
                  {0x00D3, 0x00B0, 0x20, 0, 0, 0, 0}};
    return d;
}

// The set used when no file is named: a Bolt receiver with a mouse in slot 1 and a keyboard in
// slot 2, a directly attached mouse, and a light.
DeviceSet default_device_set() {
    DeviceSet set;
    ReceiverSpec bolt;
    bolt.family = ReceiverFamily::Bolt;
    bolt.uid = text_bytes("QMSIMBOLT0000001");
    // 0x5A110001 and 0xB034 repeat the unit id bytes and first model id from mouse_profile, as the
    // keyboard's values below do for keyboard_profile. Nothing ties them together, so change both
    // places at once.
    SlotSpec mouse{2, true, true, 0x5A110001, 0xB034, text_bytes("Sim Mouse"), std::nullopt, mouse_profile()};
    SlotSpec keyboard{1, true, true, 0x5A220002, 0xB35B, text_bytes("Sim Keyboard"), std::nullopt, keyboard_profile()};
    bolt.slots[0] = std::move(mouse);
    bolt.slots[1] = std::move(keyboard);
    set.nodes.push_back(NodeDescription{node_properties(kBoltProduct, 0xFF00, 0x0002, "USB Receiver", {}), std::move(bolt)});

    // Starts as a copy of the receiver's mouse, then takes its own name, unit id, transport and
    // serial so that the two do not carry the same identity.
    auto direct = mouse_profile();
    direct.name = text_bytes("Sim Bluetooth Mouse");
    direct.information.unit_id = {0x5A, 0x33, 0x00, 0x03};
    direct.information.transports = 0x02;  // btle
    direct.information.serial = std::array<std::uint8_t, 12>{'S', 'I', 'M', 'B', 'T', 'M', 'O', 'U', '0', '0', '0', '3'};
    set.nodes.push_back(
        NodeDescription{node_properties(0xB034, 0xFF43, 0x0202, "Sim Bluetooth Mouse", {}), std::move(direct)});

    // The light's report node alone, as the desk shows it: a second interface that never answers
    // would be probed by every pass and retired again and again while the agent runs. The test
    // sets that check how such an interface is treated name it.
    add_light(set, 0xC900, "Litra Glow", "SIMLITRA0001", false);
    return set;
}

// The exceptions thrown by the parser and by the readers end here. Syntax errors give a line and
// column, while errors in the content give the path of the table or key.
Result<DeviceSet, DeviceSetError> parse_device_set(std::string_view toml_text) {
    // Runs before the parser, so text that is nested too deeply is turned away without being
    // parsed.
    if (auto excess = runtime::find_toml_nesting_excess(toml_text))
        return err(DeviceSetError{fmt::format("line {}, column {}: {}", excess->line, excess->column, excess->message)});
    try {
        auto root = toml::parse(toml_text);
        // The tree is destroyed when this returns, so a DeviceSet must hold copies of what it
        // needs and no pointers into the tree.
        return read_set(root);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return err(DeviceSetError{fmt::format("line {}, column {}: {}", where.line, where.column, e.description())});
    } catch (const Invalid& e) {
        return err(DeviceSetError{e.message});
    }
}

Result<DeviceSet, DeviceSetError> load_device_set_file(const std::string& path) {
    // Binary mode keeps the bytes as they are in the file, without newline translation on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(DeviceSetError{fmt::format("could not read simulated device set {}", path)});
    std::ostringstream text;
    text << in.rdbuf();
    auto set = parse_device_set(text.str());
    // Puts the file's path in front of the inner message, which knows only positions or table
    // paths within the text.
    if (!set) return err(DeviceSetError{fmt::format("simulated device set {}: {}", path, set.error().message)});
    return set;
}

Result<DeviceSet, DeviceSetError> device_set_from_environment() {
    // getenv needs a terminated string. The temporary lives until the call is done, and the result
    // points into the environment and not into that temporary.
    const char* path = std::getenv(std::string(kDeviceSetVariable).c_str());
    // Unset and empty both choose the built-in set. A path that cannot be read is an error and
    // does not fall back to it.
    if (path == nullptr || *path == '\0') return default_device_set();
    return load_device_set_file(path);
}

// Returns one entry per node, in the set's order. A light entry has only its light, a receiver or
// device entry only its node, and a list-only entry neither. The set is left unchanged, since
// models and properties are copied from it.
std::vector<AttachedNode> attach_device_set(SimHardware& hardware, const DeviceSet& set) {
    std::vector<AttachedNode> out;
    for (const auto& n : set.nodes) {
        NodeSpec spec{0, n.properties, {}};
        std::uint64_t id = 0;
        std::shared_ptr<SimNode> node;
        if (std::holds_alternative<LitraLightSpec>(n.model)) {
            auto light = std::make_shared<SimLitraLight>();
            // Lights are attached through a call of their own, so this branch finishes the entry
            // itself and skips the common path below.
            id = hardware.attach_light(light, std::move(spec));
            out.push_back(AttachedNode{id, nullptr, std::move(light)});
            continue;
        }
        if (const auto* r = std::get_if<ReceiverSpec>(&n.model)) {
            node = std::make_shared<SimNode>(*r, hardware.clock());
        } else if (const auto* d = std::get_if<DeviceSpec>(&n.model)) {
            node = std::make_shared<SimNode>(*d, hardware.clock());
        }
        // A null node means the model was neither a receiver nor a device, so it is only listed.
        // The node is passed here before the next line moves it into the result, so these two
        // steps must keep their order.
        id = node ? hardware.attach(node, std::move(spec)) : hardware.attach_list_only(std::move(spec));
        out.push_back(AttachedNode{id, std::move(node), nullptr});
    }
    return out;
}

Result<std::unique_ptr<SimHardware>, DeviceSetError> start_sim_hardware(std::shared_ptr<SimHid> hid,
                                                                         std::shared_ptr<const runtime::Clock> clock) {
    // Read before the hardware is created, so a bad description returns its error with nothing
    // started.
    auto set = device_set_from_environment();
    if (!set) return err(std::move(set).error());
    auto hardware = std::make_unique<SimHardware>(std::move(hid), std::move(clock));
    attach_device_set(*hardware, *set);
    // The channel starts once the nodes are attached. It is given a reference to the hardware,
    // which stays valid after the return because moving the unique_ptr does not move the object it
    // owns.
    hardware->keep_control_channel(start_control_channel_from_environment(*hardware));
    return hardware;
}

}  // namespace quilmet::platform::sim::hidpp
