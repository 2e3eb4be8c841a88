/*
 * Converts a probe cache snapshot to JSON text and back. Writing streams straight into one string.
 * Reading takes two stages: a SAX handler first turns the text into a flat vector of nodes with
 * the root at index 0, then a decoder walks that vector from the root and fills the typed structs.
 * Both directions share the word tables, so enum spellings agree. Failures travel up as strings,
 * and the first one ends the read with no partial snapshot returned.
 */
#include "quilmet/hid/probe_cache/format.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

namespace quilmet::hid {

namespace {

using core::config::Capabilities;
using core::config::DeviceKind;
using core::config::DeviceModelInfo;
using core::config::DeviceTransports;
using core::hid::BatteryInfo;
using core::hid::BatteryLevel;
using core::hid::BatteryStatus;

// --- words ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 14> kKindWords{"mouse",   "keyboard", "numpad",  "presenter", "remote",
                                                      "trackball", "touchpad", "tablet",  "gamepad",   "joystick",
                                                      "headset", "camera",   "unknown", "light"};
// A word's position is the enum's numeric value: the writer indexes with the cast enum and
// `unit_word` casts the found position back. "good" sits at index 2, so inserting a word before it
// would change what already written documents decode to.
constexpr std::array<std::string_view, 5> kLevelWords{"critical", "low", "good", "full", "unknown"};
constexpr std::array<std::string_view, 6> kStatusWords{"discharging", "charging", "charging_slow",
                                                       "full",        "error",    "unknown"};
constexpr std::array<std::string_view, 4> kBatteryKindWords{"Unified", "Legacy", "Voltage", "Adc"};
// Words here name the object key that wraps a persisted key's payload; the writer spells the same
// word out by hand, so the two must change together.
constexpr std::array<std::string_view, 1> kKeyWords{"Bolt"};

// --- writer ---------------------------------------------------------------------------------

class Writer {
public:
    // Moves the buffer out, so the writer is finished after this call.
    std::string take() { return std::move(out_); }

    void raw(std::string_view text) { out_.append(text); }
    // Sets `fresh_` again after the colon, so the value that follows gets no comma. Inside an
    // object, key a, number 1, key b yields `{"a":1,"b":`.
    void key(std::string_view name) {
        separate();
        string(name);
        out_.push_back(':');
        fresh_ = true;
    }
    void begin(char open) {
        separate();
        out_.push_back(open);
        fresh_ = true;
    }
    // Clearing `fresh_` makes the next sibling start with a comma, even when the container just
    // closed was empty and `begin` had left the flag set.
    void end(char close) {
        out_.push_back(close);
        fresh_ = false;
    }
    void null() { value("null"); }
    void boolean(bool b) { value(b ? "true" : "false"); }
    void number(std::uint64_t n) {
        separate();
        fmt::format_to(std::back_inserter(out_), "{}", n);
        fresh_ = false;
    }
    void text(std::string_view s) {
        separate();
        string(s);
        fresh_ = false;
    }
    // An empty optional becomes `null` rather than nothing, because the caller has already written
    // the key and a value must follow it.
    template <class T, class F>
    void optional(const std::optional<T>& v, F write) {
        if (v) {
            write(*v);
        } else {
            null();
        }
    }
    template <class C>
    void numbers(const C& values) {
        begin('[');
        for (auto v : values) number(v);
        end(']');
    }

private:
    void value(std::string_view literal) {
        separate();
        out_.append(literal);
        fresh_ = false;
    }
    // A comma before every value or key but the first in its container (and none after a key).
    void separate() {
        // `key` and `begin` leave `fresh_` true, and this call consumes it, so one skipped comma
        // is granted per key or opening bracket.
        if (!fresh_ && !out_.empty()) out_.push_back(',');
        fresh_ = false;
    }
    void string(std::string_view s) {
        out_.push_back('"');
        // Iterating as unsigned char matters for the `c < 0x20` test: bytes of multi-byte UTF-8
        // characters are 0x80 or above and are copied through, whereas a signed char would make
        // them negative and send them to the escape branch.
        for (unsigned char c : s) {
            switch (c) {
                case '"': out_.append("\\\""); break;
                case '\\': out_.append("\\\\"); break;
                case '\b': out_.append("\\b"); break;
                case '\f': out_.append("\\f"); break;
                case '\n': out_.append("\\n"); break;
                case '\r': out_.append("\\r"); break;
                case '\t': out_.append("\\t"); break;
                default:
                    if (c < 0x20) {
                        fmt::format_to(std::back_inserter(out_), "\\u{:04x}", unsigned{c});
                    } else {
                        out_.push_back(static_cast<char>(c));
                    }
            }
        }
        out_.push_back('"');
    }

    std::string out_;
    // True when the next key or value must not be preceded by a comma.
    bool fresh_ = true;
};

// Writes all ten flags, including the six that `read_capabilities` lets a document omit. That
// reader rejects unknown keys, so a flag added here needs a matching field there.
void write_capabilities(Writer& w, const Capabilities& c) {
    w.begin('{');
    const std::pair<std::string_view, bool> flags[] = {
        {"buttons", c.buttons},           {"pointer", c.pointer},
        {"lighting", c.lighting},         {"scroll_inversion", c.scroll_inversion},
        {"hires_wheel", c.hires_wheel},   {"thumbwheel", c.thumbwheel},
        {"haptic_feedback", c.haptic_feedback}, {"haptic_panel", c.haptic_panel},
        {"dpi_gestures", c.dpi_gestures}, {"fn_lock", c.fn_lock},
    };
    for (const auto& [name, on] : flags) {
        w.key(name);
        w.boolean(on);
    }
    w.end('}');
}

// The reader rejects unknown keys both in this object and in the nested transports, so a key added
// here also has to be added to `read_model_info` or `read_transports`.
void write_model_info(Writer& w, const DeviceModelInfo& m) {
    w.begin('{');
    w.key("entity_count");
    w.number(m.entity_count);
    w.key("serial_number");
    w.optional(m.serial_number, [&](const std::string& s) { w.text(s); });
    w.key("unit_id");
    w.numbers(m.unit_id);
    w.key("transports");
    w.begin('{');
    w.key("usb");
    w.boolean(m.transports.usb);
    w.key("equad");
    w.boolean(m.transports.equad);
    w.key("btle");
    w.boolean(m.transports.btle);
    w.key("bluetooth");
    w.boolean(m.transports.bluetooth);
    w.end('}');
    w.key("model_ids");
    w.numbers(m.model_ids);
    w.key("extended_model_id");
    w.number(m.extended_model_id);
    w.end('}');
}

// `battery_unavailable` has no key in the format, so a probe read back has that flag at its
// default value.
void write_probe(Writer& w, const ProbedFeatures& p) {
    w.begin('{');
    w.key("battery");
    w.optional(p.battery, [&](const BatteryInfo& b) {
        w.begin('{');
        w.key("percentage");
        w.number(b.percentage);
        w.key("level");
        // The table lookup is unchecked; an enumerator added to the enum needs its word in the
        // table before it can be written.
        w.text(kLevelWords[static_cast<std::size_t>(b.level)]);
        w.key("status");
        w.text(kStatusWords[static_cast<std::size_t>(b.status)]);
        w.end('}');
    });
    w.key("model_info");
    w.optional(p.model_info, [&](const DeviceModelInfo& m) { write_model_info(w, m); });
    w.key("kind");
    w.optional(p.kind, [&](DeviceKind k) { w.text(kKindWords[static_cast<std::size_t>(k)]); });
    w.key("marketing_name");
    w.optional(p.marketing_name, [&](const std::string& s) { w.text(s); });
    w.key("capabilities");
    w.optional(p.capabilities, [&](const Capabilities& c) { write_capabilities(w, c); });
    w.key("identity_incomplete");
    w.boolean(p.identity_incomplete);
    w.key("capabilities_incomplete");
    w.boolean(p.capabilities_incomplete);
    w.end('}');
}

// An absent index is written as `null`, which `read_events` turns back into an empty optional.
void write_index(Writer& w, std::string_view name, const std::optional<std::uint8_t>& index) {
    w.key(name);
    w.optional(index, [&](std::uint8_t i) { w.number(i); });
}

// --- the document tree ----------------------------------------------------------------------

// A flat tree: children by index, so neither building nor dropping it recurses however deep the
// document nests.
struct Node {
    // Selects which of the fields below carries the value. Integers are split by sign so that both
    // the full unsigned 64-bit range and negative 64-bit values fit without loss.
    enum class Type : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    std::string text;  // a string's value, a float's literal
    // Key and child position in the node vector, in document order. Positions are used instead of
    // pointers because the vector reallocates while the tree grows.
    std::vector<std::pair<std::string, std::uint32_t>> members;
    std::vector<std::uint32_t> elements;
};

// SAX handler that appends a node per value; returning false from a callback stops the parser. A
// container is appended when it opens, so parents precede their children and the root is node 0.
// For `{"a":[1,2]}`, node 0 is the object with member a pointing to 1, node 1 is the array with
// elements 2 and 3, and nodes 2 and 3 are the numbers.
class TreeBuilder {
public:
    using json = nlohmann::json;

    bool null() { return add(Node{}); }
    bool boolean(bool b) {
        Node n;
        n.type = Node::Type::Boolean;
        n.boolean = b;
        return add(std::move(n));
    }
    // Non-negative values are stored as Unsigned so the decoder has one case for them. The literal
    // `-0` arrives here with value 0 and therefore decodes like `0`.
    bool number_integer(json::number_integer_t v) {
        Node n;
        if (v >= 0) {
            n.type = Node::Type::Unsigned;
            n.unsigned_value = static_cast<std::uint64_t>(v);
        } else {
            n.type = Node::Type::Negative;
            n.negative_value = v;
        }
        return add(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n;
        n.type = Node::Type::Unsigned;
        n.unsigned_value = v;
        return add(std::move(n));
    }
    // Keeps the literal for error texts and drops the parsed double, since no field in this format
    // accepts a float. The parser also reports integers beyond 64 bits this way, so
    // 18446744073709551616 ends up as a type error.
    bool number_float(json::number_float_t, const json::string_t& literal) {
        Node n;
        n.type = Node::Type::Float;
        n.text = literal;
        return add(std::move(n));
    }
    bool string(json::string_t& s) {
        Node n;
        n.type = Node::Type::String;
        n.text = std::move(s);
        return add(std::move(n));
    }
    // Part of the SAX interface; the parser calls it for binary formats, not for JSON text.
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Node::Type::Object); }
    // Duplicates are checked per open object, so `{"a":{"a":1}}` passes while `{"a":1,"a":2}`
    // fails. The check also covers keys the decoder would later skip as unknown.
    bool key(json::string_t& k) {
        auto& seen = open_.back().keys;
        if (!seen.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
        // Held until the value arrives and `add` attaches it. The set above stored its own copy,
        // so the string can be moved now.
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Type::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

    std::vector<Node> nodes;
    // Empty until a callback fails.
    std::string error;

private:
    // A container whose end has not been seen yet; `keys` collects the names met so far and stays
    // empty for arrays.
    struct Open {
        std::uint32_t node;
        std::unordered_set<std::string> keys;
    };
    bool fail(std::string message) {
        // The first message is kept, so a later one cannot hide the original cause.
        if (error.empty()) error = std::move(message);
        return false;
    }
    // Appends a node and links it to the innermost open container. With nothing open, the node is
    // the root and needs no link.
    bool add(Node n) {
        const auto index = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back(std::move(n));
        if (!open_.empty()) {
            // Taken after the `push_back` above, which may reallocate the vector and would leave
            // an earlier reference dangling.
            Node& parent = nodes[open_.back().node];
            if (parent.type == Node::Type::Object) {
                parent.members.emplace_back(std::move(pending_key_), index);
            } else {
                parent.elements.push_back(index);
            }
        }
        return true;
    }
    bool open(Node::Type type) {
        Node n;
        n.type = type;
        const auto index = static_cast<std::uint32_t>(nodes.size());
        // Added before the container is pushed on `open_`, so it is linked to the enclosing
        // container and not to itself. This also uses up the pending key before the first inner
        // key overwrites it.
        add(std::move(n));
        open_.push_back(Open{index, {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    // Path from the root to the current position, innermost last. `key` relies on its back being
    // the object the key belongs to.
    std::vector<Open> open_;
    std::string pending_key_;
};

// --- the strict decoder ---------------------------------------------------------------------

using Status = Result<void, std::string>;

// Read-only view over the finished node vector, with one method per kind of value. It holds a
// reference, so the vector must outlive the decoder and must not change while views returned by
// `tagged` are in use.
class Decoder {
public:
    explicit Decoder(const std::vector<Node>& nodes) : nodes_(nodes) {}

    // Unchecked; the positions come from the tree's own links, or are 0 for the root, which needs
    // a non-empty vector.
    const Node& at(std::uint32_t i) const { return nodes_[i]; }

    // How a value is named in "invalid type" texts.
    std::string unexpected(std::uint32_t i) const {
        const Node& n = at(i);
        switch (n.type) {
            case Node::Type::Null: return "null";
            case Node::Type::Boolean: return fmt::format("boolean `{}`", n.boolean);
            case Node::Type::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
            case Node::Type::Negative: return fmt::format("integer `{}`", n.negative_value);
            case Node::Type::Float: return fmt::format("floating point `{}`", n.text);
            case Node::Type::String: return fmt::format("string \"{}\"", n.text);
            case Node::Type::Array: return "sequence";
            case Node::Type::Object: return "map";
        }
        return "value";
    }
    static std::string invalid_type(const std::string& got, std::string_view expected) {
        return fmt::format("invalid type: {}, expected {}", got, expected);
    }

    // Reads an unsigned integer of type T. The range is tested before the cast, so 256 read as u8
    // is an error instead of wrapping to 0. Negative numbers are reported as bad values, while
    // floats such as `1.0` count as the wrong type.
    template <class T>
    Result<T, std::string> integer(std::uint32_t i, std::string_view name) const {
        const Node& n = at(i);
        if (n.type == Node::Type::Unsigned) {
            if (n.unsigned_value > std::numeric_limits<T>::max())
                return err(fmt::format("invalid value: integer `{}`, expected {}", n.unsigned_value, name));
            return static_cast<T>(n.unsigned_value);
        }
        if (n.type == Node::Type::Negative)
            return err(fmt::format("invalid value: integer `{}`, expected {}", n.negative_value, name));
        return err(invalid_type(unexpected(i), name));
    }
    Result<std::uint8_t, std::string> u8(std::uint32_t i) const { return integer<std::uint8_t>(i, "u8"); }
    Result<std::uint16_t, std::string> u16(std::uint32_t i) const { return integer<std::uint16_t>(i, "u16"); }
    Result<std::uint32_t, std::string> u32(std::uint32_t i) const { return integer<std::uint32_t>(i, "u32"); }

    Result<bool, std::string> boolean(std::uint32_t i) const {
        if (at(i).type != Node::Type::Boolean) return err(invalid_type(unexpected(i), "a boolean"));
        return at(i).boolean;
    }
    Result<std::string, std::string> string(std::uint32_t i) const {
        if (at(i).type != Node::Type::String) return err(invalid_type(unexpected(i), "a string"));
        return at(i).text;
    }
    // Requires exactly N elements. The length is checked before the loop, which then indexes the
    // elements without further checks.
    template <std::size_t N, class T>
    Result<std::array<T, N>, std::string> fixed_array(std::uint32_t i) const {
        const Node& n = at(i);
        if (n.type != Node::Type::Array) return err(invalid_type(unexpected(i), fmt::format("an array of length {}", N)));
        if (n.elements.size() != N)
            return err(fmt::format("invalid length {}, expected an array of length {}", n.elements.size(), N));
        std::array<T, N> out{};
        for (std::size_t k = 0; k < N; ++k) {
            // The name only feeds the error text: one-byte elements are called u8 and wider ones
            // u16, so another width needs its own name here.
            auto v = integer<T>(n.elements[k], sizeof(T) == 1 ? "u8" : "u16");
            if (!v) return err(std::move(v).error());
            out[k] = *v;
        }
        return out;
    }

    // A one-key object form of a variant: the word and the value's node.
    struct Tagged {
        // Points into the node's text or member name, not into a copy.
        std::string_view word;
        std::optional<std::uint32_t> value;  // none: the bare word
    };
    // Splits a variant into its word and optional payload. `"good"` gives the word good without a
    // value, and `{"Unified":8}` gives the word Unified with the node holding 8. Whether a payload
    // is wanted is left to the caller.
    Result<Tagged, std::string> tagged(std::uint32_t i, std::string_view enum_name) const {
        const Node& n = at(i);
        if (n.type == Node::Type::String) return Tagged{n.text, std::nullopt};
        if (n.type == Node::Type::Object) {
            if (n.members.size() != 1)
                return err(fmt::format("invalid value: map with {} keys, expected a map with a single key",
                                       n.members.size()));
            return Tagged{n.members[0].first, n.members[0].second};
        }
        return err(invalid_type(unexpected(i), fmt::format("enum {}", enum_name)));
    }
    // Exact, case-sensitive search returning the position in the table. On a miss the error lists
    // the accepted words, leaving out "one of" when the table has a single entry.
    template <std::size_t N>
    static Result<std::size_t, std::string> word_index(std::string_view word, const std::array<std::string_view, N>& words) {
        for (std::size_t k = 0; k < N; ++k)
            if (words[k] == word) return k;
        std::string list;
        for (std::size_t k = 0; k < N; ++k) list += fmt::format("{}`{}`", k == 0 ? "" : ", ", words[k]);
        return err(fmt::format("unknown variant `{}`, expected {}{}", word, N == 1 ? "" : "one of ", list));
    }
    // A unit variant: "word" or {"word": null}.
    template <class E, std::size_t N>
    Result<E, std::string> unit_word(std::uint32_t i, std::string_view enum_name,
                                     const std::array<std::string_view, N>& words) const {
        auto t = tagged(i, enum_name);
        if (!t) return err(std::move(t).error());
        auto k = word_index(t->word, words);
        if (!k) return err(std::move(k).error());
        // A payload is tolerated only as null: `{"good":null}` passes and `{"good":1}` fails.
        if (t->value && at(*t->value).type != Node::Type::Null)
            return err(invalid_type(unexpected(*t->value), "unit variant"));
        return static_cast<E>(*k);
    }

    // Decides solely whether the key may be missing from an object. Whether `null` is accepted
    // depends on the field's `read`: `hires_wheel` may be left out, but a null there fails as not
    // a boolean.
    enum class Presence : std::uint8_t { Required, Optional };
    // Binds a key to a callback that decodes the node and stores the result. The callbacks capture
    // the caller's local struct by reference, so a field list must not outlive the function that
    // built it.
    struct Field {
        std::string_view key;
        Presence presence;
        std::function<Status(std::uint32_t)> read;
    };
    struct RecordShape {
        std::string_view expecting;  // "struct BatteryInfo"
        // Affects the object form alone, as array elements carry no names.
        bool skip_unknown = true;
        // Lets the array form stop early; the fields without an element keep the values they had.
        std::size_t min_elements = 0;  // array form; 0: every field
    };

    // The object form (keys in any order) or the array form (values in declared order).
    Status record(std::uint32_t i, const RecordShape& shape, std::span<const Field> fields) const {
        const Node& n = at(i);
        if (n.type == Node::Type::Object) {
            // Marks which fields appeared. Repeated keys were already refused while the tree was
            // built, so no field is read twice.
            std::vector<bool> seen(fields.size(), false);
            for (const auto& [key, value] : n.members) {
                std::size_t f = 0;
                while (f < fields.size() && fields[f].key != key) ++f;
                if (f == fields.size()) {
                    if (shape.skip_unknown) continue;
                    std::string list;
                    for (std::size_t k = 0; k < fields.size(); ++k)
                        list += fmt::format("{}`{}`", k == 0 ? "" : ", ", fields[k].key);
                    return err(fmt::format("unknown field `{}`, expected one of {}", key, list));
                }
                seen[f] = true;
                // Fields read before a failure have already been stored; the callers return the
                // error and drop the half-filled struct.
                if (auto r = fields[f].read(value); !r) return r;
            }
            // Runs after the values are read, so a malformed value is reported ahead of a missing
            // field. Among several missing fields, the first in declared order is named.
            for (std::size_t f = 0; f < fields.size(); ++f) {
                if (!seen[f] && fields[f].presence == Presence::Required)
                    return err(fmt::format("missing field `{}`", fields[f].key));
            }
            return ok;
        }
        if (n.type == Node::Type::Array) {
            // The array form ignores `Presence`: with `min_elements` at 0 even optional fields
            // need an element, if only a null. Event indices therefore take three elements, as in
            // `[4,null,null]`.
            const std::size_t min = shape.min_elements != 0 ? shape.min_elements : fields.size();
            const std::size_t count = n.elements.size();
            if (count < min) {
                return err(fmt::format("invalid length {}, expected {} with {} element{}", count, shape.expecting, min,
                                       min == 1 ? "" : "s"));
            }
            if (count > fields.size())
                return err(fmt::format("invalid length {}, expected fewer elements in array", count));
            // Bounded by the element count, not the field count, because a shorter array is
            // allowed when `min_elements` is set.
            for (std::size_t f = 0; f < count; ++f) {
                if (auto r = fields[f].read(n.elements[f]); !r) return r;
            }
            return ok;
        }
        return err(invalid_type(unexpected(i), shape.expecting));
    }

    // `read(node)` into `out` unless the node is null.
    template <class T, class F>
    Status optional(std::uint32_t i, std::optional<T>& out, F read) const {
        // Null clears the target, so an explicit null and a missing key give the same empty result
        // in a freshly built struct.
        if (at(i).type == Node::Type::Null) {
            out.reset();
            return ok;
        }
        auto v = read(i);
        if (!v) return err(std::move(v).error());
        out = std::move(*v);
        return ok;
    }

private:
    const std::vector<Node>& nodes_;
};

// Joins a decoding result to a field: on success the value is moved into `out`, on failure `out`
// is left alone and the error is passed on.
template <class T, class R>
Status assign(T& out, R result) {
    if (!result) return err(std::move(result).error());
    out = std::move(*result);
    return ok;
}

using Presence = Decoder::Presence;
using Field = Decoder::Field;

// All four flags must be present and, through the `false` in the shape, an unknown key is an
// error.
Result<DeviceTransports, std::string> read_transports(const Decoder& d, std::uint32_t i) {
    DeviceTransports t;
    const Field fields[] = {
        {"usb", Presence::Required, [&](std::uint32_t v) { return assign(t.usb, d.boolean(v)); }},
        {"equad", Presence::Required, [&](std::uint32_t v) { return assign(t.equad, d.boolean(v)); }},
        {"btle", Presence::Required, [&](std::uint32_t v) { return assign(t.btle, d.boolean(v)); }},
        {"bluetooth", Presence::Required, [&](std::uint32_t v) { return assign(t.bluetooth, d.boolean(v)); }},
    };
    if (auto r = d.record(i, {"struct DeviceTransports", false, 0}, fields); !r) return err(std::move(r).error());
    return t;
}

// The serial number alone may be missing or null. The array form lists the values in the order of
// this table, so reordering the fields changes what such an array means.
Result<DeviceModelInfo, std::string> read_model_info(const Decoder& d, std::uint32_t i) {
    DeviceModelInfo m;
    const Field fields[] = {
        {"entity_count", Presence::Required, [&](std::uint32_t v) { return assign(m.entity_count, d.u8(v)); }},
        {"serial_number", Presence::Optional,
         [&](std::uint32_t v) { return d.optional(v, m.serial_number, [&](std::uint32_t s) { return d.string(s); }); }},
        {"unit_id", Presence::Required,
         [&](std::uint32_t v) { return assign(m.unit_id, d.fixed_array<4, std::uint8_t>(v)); }},
        {"transports", Presence::Required, [&](std::uint32_t v) { return assign(m.transports, read_transports(d, v)); }},
        {"model_ids", Presence::Required,
         [&](std::uint32_t v) { return assign(m.model_ids, d.fixed_array<3, std::uint16_t>(v)); }},
        {"extended_model_id", Presence::Required, [&](std::uint32_t v) { return assign(m.extended_model_id, d.u8(v)); }},
    };
    if (auto r = d.record(i, {"struct DeviceModelInfo", false, 0}, fields); !r) return err(std::move(r).error());
    return m;
}

Result<Capabilities, std::string> read_capabilities(const Decoder& d, std::uint32_t i) {
    Capabilities c;
    const auto flag = [&](std::string_view key, bool& out, Presence p) {
        // `out` refers to a member of `c`, so the closure stays valid after `flag` returns, as
        // long as `c` stays in place until `record` is done.
        return Field{key, p, [&d, &out](std::uint32_t v) { return assign(out, d.boolean(v)); }};
    };
    const Field fields[] = {
        flag("buttons", c.buttons, Presence::Required),
        flag("pointer", c.pointer, Presence::Required),
        flag("lighting", c.lighting, Presence::Required),
        flag("scroll_inversion", c.scroll_inversion, Presence::Required),
        flag("hires_wheel", c.hires_wheel, Presence::Optional),
        flag("thumbwheel", c.thumbwheel, Presence::Optional),
        flag("haptic_feedback", c.haptic_feedback, Presence::Optional),
        flag("haptic_panel", c.haptic_panel, Presence::Optional),
        flag("dpi_gestures", c.dpi_gestures, Presence::Optional),
        flag("fn_lock", c.fn_lock, Presence::Optional),
    };
    // The 4 matches the four required flags, which must stay first in the list: an array of four
    // to ten booleans is accepted and the flags past its end keep their defaults.
    if (auto r = d.record(i, {"struct Capabilities", false, 4}, fields); !r) return err(std::move(r).error());
    return c;
}

// Unknown keys are skipped here, unlike in the model info and capabilities records.
Result<BatteryInfo, std::string> read_battery_info(const Decoder& d, std::uint32_t i) {
    BatteryInfo b;
    const Field fields[] = {
        {"percentage", Presence::Required, [&](std::uint32_t v) { return assign(b.percentage, d.u8(v)); }},
        {"level", Presence::Required,
         [&](std::uint32_t v) { return assign(b.level, d.unit_word<BatteryLevel>(v, "BatteryLevel", kLevelWords)); }},
        {"status", Presence::Required,
         [&](std::uint32_t v) { return assign(b.status, d.unit_word<BatteryStatus>(v, "BatteryStatus", kStatusWords)); }},
    };
    if (auto r = d.record(i, {"struct BatteryInfo", true, 0}, fields); !r) return err(std::move(r).error());
    return b;
}

// The first five fields may be missing or null, but the two incomplete flags must be given. A
// battery reading is still decoded if present, although `build_persisted_entries` clears it before
// entries are stored.
Result<ProbedFeatures, std::string> read_probe(const Decoder& d, std::uint32_t i) {
    ProbedFeatures p;
    const Field fields[] = {
        {"battery", Presence::Optional,
         [&](std::uint32_t v) { return d.optional(v, p.battery, [&](std::uint32_t b) { return read_battery_info(d, b); }); }},
        {"model_info", Presence::Optional,
         [&](std::uint32_t v) { return d.optional(v, p.model_info, [&](std::uint32_t m) { return read_model_info(d, m); }); }},
        {"kind", Presence::Optional,
         [&](std::uint32_t v) {
             return d.optional(v, p.kind, [&](std::uint32_t k) { return d.unit_word<DeviceKind>(k, "DeviceKind", kKindWords); });
         }},
        {"marketing_name", Presence::Optional,
         [&](std::uint32_t v) { return d.optional(v, p.marketing_name, [&](std::uint32_t s) { return d.string(s); }); }},
        {"capabilities", Presence::Optional,
         [&](std::uint32_t v) {
             return d.optional(v, p.capabilities, [&](std::uint32_t c) { return read_capabilities(d, c); });
         }},
        {"identity_incomplete", Presence::Required,
         [&](std::uint32_t v) { return assign(p.identity_incomplete, d.boolean(v)); }},
        {"capabilities_incomplete", Presence::Required,
         [&](std::uint32_t v) { return assign(p.capabilities_incomplete, d.boolean(v)); }},
    };
    if (auto r = d.record(i, {"struct ProbedFeatures", true, 0}, fields); !r) return err(std::move(r).error());
    return p;
}

Result<BatteryFeatureKind, std::string> read_battery_kind(const Decoder& d, std::uint32_t i) {
    auto t = d.tagged(i, "BatteryFeatureKind");
    if (!t) return err(std::move(t).error());
    auto k = Decoder::word_index(t->word, kBatteryKindWords);
    if (!k) return err(std::move(k).error());
    // This variant carries an index, so a bare `"Unified"` is refused. `{"Voltage":5}` passes: the
    // word is at position 2 of the table and becomes the kind, and 5 becomes the index.
    if (!t->value) return err(std::string("invalid type: unit variant, expected newtype variant"));
    auto index = d.u8(*t->value);
    if (!index) return err(std::move(index).error());
    return BatteryFeatureKind{static_cast<BatteryFeatureKind::Kind>(*k), *index};
}

// In the object form a missing key and a null both leave the index empty, so `{}` decodes to no
// known indices.
Result<EventFeatureIndices, std::string> read_events(const Decoder& d, std::uint32_t i) {
    EventFeatureIndices e;
    const auto index = [&](std::string_view key, std::optional<std::uint8_t>& out) {
        return Field{key, Presence::Optional,
                     [&d, &out](std::uint32_t v) { return d.optional(v, out, [&d](std::uint32_t n) { return d.u8(n); }); }};
    };
    const Field fields[] = {index("wireless_status", e.wireless_status), index("unified_battery", e.unified_battery),
                            index("adc_measurement", e.adc_measurement)};
    if (auto r = d.record(i, {"struct EventFeatureIndices", true, 0}, fields); !r) return err(std::move(r).error());
    return e;
}

// Accepts `{"Bolt":{"unit_id":[1,2,3,4]}}`. Since the payload goes through `record`, the array
// form `{"Bolt":[[1,2,3,4]]}` is read as the same key.
Result<PersistedKey, std::string> read_key(const Decoder& d, std::uint32_t i) {
    auto t = d.tagged(i, "PersistedKey");
    if (!t) return err(std::move(t).error());
    if (auto k = Decoder::word_index(t->word, kKeyWords); !k) return err(std::move(k).error());
    if (!t->value) return err(std::string("invalid type: unit variant, expected struct variant"));
    PersistedKey key;
    const Field fields[] = {{"unit_id", Presence::Required, [&](std::uint32_t v) {
                                 return assign(key.bolt.unit_id, d.fixed_array<4, std::uint8_t>(v));
                             }}};
    if (auto r = d.record(*t->value, {"struct variant PersistedKey::Bolt", true, 0}, fields); !r)
        return err(std::move(r).error());
    return key;
}

// Battery may be missing or null, meaning no battery feature; key, probe and events are required,
// though the events object may itself be empty.
Result<PersistedEntry, std::string> read_entry(const Decoder& d, std::uint32_t i) {
    PersistedEntry e;
    const Field fields[] = {
        {"key", Presence::Required, [&](std::uint32_t v) { return assign(e.key, read_key(d, v)); }},
        {"probe", Presence::Required, [&](std::uint32_t v) { return assign(e.probe, read_probe(d, v)); }},
        {"battery", Presence::Optional,
         [&](std::uint32_t v) { return d.optional(v, e.battery, [&](std::uint32_t b) { return read_battery_kind(d, b); }); }},
        {"events", Presence::Required, [&](std::uint32_t v) { return assign(e.events, read_events(d, v)); }},
    };
    if (auto r = d.record(i, {"struct PersistedEntry", true, 0}, fields); !r) return err(std::move(r).error());
    return e;
}

// The version is decoded and handed back without being compared to anything, and entries are read
// by the same rules whatever its value. A caller that cares about the version has to check it.
Result<ProbeCacheSnapshot, std::string> read_snapshot(const Decoder& d, std::uint32_t i) {
    ProbeCacheSnapshot s;
    const Field fields[] = {
        {"version", Presence::Required, [&](std::uint32_t v) { return assign(s.version, d.u32(v)); }},
        {"entries", Presence::Required,
         [&](std::uint32_t v) -> Status {
             const Node& list = d.at(v);
             if (list.type != Node::Type::Array) return err(Decoder::invalid_type(d.unexpected(v), "a sequence"));
             s.entries.clear();
             s.entries.reserve(list.elements.size());
             for (auto element : list.elements) {
                 auto entry = read_entry(d, element);
                 // One bad entry fails the whole document; entries decoded before it are discarded
                 // with the snapshot.
                 if (!entry) return err(std::move(entry).error());
                 s.entries.push_back(std::move(*entry));
             }
             return ok;
         }},
    };
    if (auto r = d.record(i, {"struct ProbeCacheSnapshot", true, 0}, fields); !r) return err(std::move(r).error());
    return s;
}

}  // namespace

// Emits keys in a fixed order with no whitespace. A snapshot with version 1 and no entries gives
// `{"version":1,"entries":[]}`. The nesting of `begin` and `end` calls must balance, as the writer
// does not track which bracket is open.
std::string write_probe_cache_document(const ProbeCacheSnapshot& snapshot) {
    Writer w;
    w.begin('{');
    w.key("version");
    w.number(snapshot.version);
    w.key("entries");
    w.begin('[');
    for (const auto& e : snapshot.entries) {
        w.begin('{');
        w.key("key");
        w.begin('{');
        w.key("Bolt");
        w.begin('{');
        w.key("unit_id");
        w.numbers(e.key.bolt.unit_id);
        w.end('}');
        w.end('}');
        w.key("probe");
        write_probe(w, e.probe);
        w.key("battery");
        w.optional(e.battery, [&](const BatteryFeatureKind& k) {
            w.begin('{');
            // The kind is written as the object's key and the index as its value, the shape
            // `read_battery_kind` expects.
            w.key(kBatteryKindWords[static_cast<std::size_t>(k.kind)]);
            w.number(k.index);
            w.end('}');
        });
        w.key("events");
        w.begin('{');
        write_index(w, "wireless_status", e.events.wireless_status);
        write_index(w, "unified_battery", e.events.unified_battery);
        write_index(w, "adc_measurement", e.events.adc_measurement);
        w.end('}');
        w.end('}');
    }
    w.end(']');
    w.end('}');
    return w.take();
}

// Parses the text and decodes it from the root. The returned snapshot owns its strings and arrays,
// so neither `text` nor the tree has to outlive the call.
Result<ProbeCacheSnapshot, std::string> read_probe_cache_document(std::string_view text) {
    TreeBuilder tree;
    // Strict mode makes anything but whitespace after the document an error, and comments inside
    // it are refused too.
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &tree, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    // The tree's message is preferred, and the fixed text covers a failure that left none. The
    // emptiness test also guards the access to node 0 below.
    if (!parsed || tree.nodes.empty()) return err(tree.error.empty() ? std::string("not a JSON document") : tree.error);
    return read_snapshot(Decoder(tree.nodes), 0);
}

}  // namespace quilmet::hid
