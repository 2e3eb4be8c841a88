// Arbitrary text through the TOML parse and a record shaped like the device records: nested
// records, word lists, fixed arrays, the positional form and error rendering.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quilmet/core/config/reader.hpp"

namespace {

using namespace quilmet::core::config;

enum class Unit { Percent, Lumens, Kelvin };

struct Range {
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    Unit unit = Unit::Percent;
};

struct Sample {
    std::string name;
    std::optional<std::string> codename;
    std::optional<Range> range;
    std::uint8_t level = 14;
    std::array<std::uint8_t, 4> unit_id{};
    std::vector<std::uint16_t> ids;
    bool flag = false;
};

// The word table and the record description are static: built on the first call and reused for
// each later input, so they must not hold anything taken from a value.
ReadResult<Range> read_range(const Value& v) {
    static const Enumeration<Unit> units{{"percent", Unit::Percent}, {"lumens", Unit::Lumens}, {"kelvin", Unit::Kelvin}};
    static const auto record = Record<Range>("Range")
                                   .field("min", &Range::min)
                                   .field("max", &Range::max)
                                   .field("unit", &Range::unit, units);
    return record.read(v);
}

// The fields are chosen for variety of shape: optional text, a nested record read through
// read_range, a fixed array of four bytes, a list and a flag. Only name and range are registered
// without Presence::Defaulted.
ReadResult<Sample> read_sample(const Value& v) {
    static const auto record = Record<Sample>("Sample")
                                   .field("name", &Sample::name)
                                   .field("codename", &Sample::codename, Presence::Defaulted)
                                   .field("range", &Sample::range, read_range)
                                   .field("level", &Sample::level, Presence::Defaulted)
                                   .field("unit_id", &Sample::unit_id, Presence::Defaulted)
                                   .field("ids", &Sample::ids, Presence::Defaulted)
                                   .field("flag", &Sample::flag, Presence::Defaulted);
    return record.read(v);
}

struct Root {
    std::map<std::string, Sample> samples;
};

ReadResult<Root> read_root(const Value& v) {
    // The root of a TOML document is a table, which is neither a string nor an integer, so this
    // exercises the mismatch of both alternatives. Its result has no bearing on the read below.
    ReadResult<std::string> any = read_untagged<std::string>(
        v, "Either", [](const Value& x) { return read_string(x); },
        [](const Value& x) { return read_i64(x).map([](std::int64_t n) { return std::to_string(n); }); });
    (void)any;
    // Each top-level key becomes a map key and its value goes through read_sample, so "[a]" with
    // "name = 1" under it puts a wrongly typed name inside a nested record.
    auto entries = read_map<std::map<std::string, Sample>>(v, read_sample);
    if (!entries) return quilmet::err(std::move(entries).error());
    return Root{std::move(entries).value()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = read_toml<Root>(text, read_root);
    // Rendering is part of the test: the error has to become text for whatever input caused it.
    if (!r) (void)r.error().render();
    return 0;
}
