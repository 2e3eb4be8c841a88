/*
 * Models a table of reference-counted values behind integer refs and answers CoreFoundation-style
 * calls on it. Values enter through the create, copy and make methods, are looked up by ref, and
 * leave when a release takes their count to zero, which also releases what a container holds. The
 * public methods take mutex_ and the helpers ending in _locked expect it to be held already. A ref
 * that is unknown or of the wrong kind yields zero, false or nothing, and in the calls that mirror
 * the platform it also raises misuses_. Several calls log themselves first and may then be told to
 * fail.
 */
#include "quilmet/platform/sim/core_foundation.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <type_traits>

namespace quilmet::platform::sim {

namespace {

// One step through the stored bytes: a code point, or an ill-formed run that is handed out as is
// and counts as one UTF-16 unit.
struct Step {
    std::size_t begin;
    std::size_t end;
    // Length in UTF-16 units: 1 for a two-byte "é", 2 for a four-byte emoji, which needs a
    // surrogate pair.
    CFIndex units;
};

// Splits the bytes into consecutive steps with no gaps, so adding up the units gives the UTF-16
// length and any run of steps maps back to one byte range. An empty string gives no steps.
std::vector<Step> steps(const std::string& bytes) {
    std::vector<Step> out;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < length;) {
        const auto begin = i;
        UChar32 c = 0;
        // U8_NEXT moves i past what it read, so the loop ends even on malformed input. It sets c
        // negative for an ill-formed sequence, which the test below then counts as one unit.
        U8_NEXT(data, i, length, c);
        out.push_back({static_cast<std::size_t>(begin), static_cast<std::size_t>(i), c > 0xFFFF ? 2 : 1});
    }
    return out;
}

}  // namespace

// Refs count upwards and are not reused, so a stale ref finds nothing instead of a newer object.
// Zero is kept as the "no object" answer of the other methods.
CFTypeRef SimCoreFoundation::make_locked(Object object) {
    const auto ref = next_ref_++;
    objects_.emplace(ref, std::move(object));
    return ref;
}

// Drops one reference, and on the last one removes the object and then releases its children in
// turn. Releasing the sole reference to an array of two otherwise unshared strings removes three
// entries.
void SimCoreFoundation::release_locked(CFTypeRef ref) {
    auto it = objects_.find(ref);
    if (it == objects_.end()) {
        ++misuses_;
        return;
    }
    if (--it->second.retain_count > 0) return;
    // The value is moved out before the erase because the loops below still need the child refs,
    // and the recursive calls erase further entries from the same table.
    auto value = std::move(it->second.value);
    objects_.erase(it);
    // Containers own their values.
    if (auto* elements = std::get_if<std::vector<CFTypeRef>>(&value)) {
        for (auto element : *elements) release_locked(element);
    }
    if (auto* dictionary = std::get_if<Dictionary>(&value)) {
        // Only the values are refs; the keys are plain strings and go away with the dictionary.
        for (auto& entry : dictionary->entries) release_locked(entry.second);
    }
}

// Builds a nested value from the leaves up: children get their refs first, then the container
// stores them. The container takes over the children's initial references without a retain, which
// matches the single release each gets in release_locked.
CFTypeRef SimCoreFoundation::make_value_locked(const CFValue& value) {
    return std::visit(
        [&](const auto& v) -> CFTypeRef {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, CFValueArray>) {
                std::vector<CFTypeRef> elements;
                for (const auto& element : v) elements.push_back(make_value_locked(element));
                return make_locked({std::move(elements)});
            } else if constexpr (std::is_same_v<V, CFValueDictionary>) {
                Dictionary dictionary;
                for (const auto& [key, entry] : v) dictionary.entries.emplace_back(key, make_value_locked(entry));
                return make_locked({std::move(dictionary)});
            } else {
                return make_locked({v});
            }
        },
        value.value);
}

CFTypeRef SimCoreFoundation::make_value(const CFValue& value) {
    std::lock_guard lock(mutex_);
    return make_value_locked(value);
}

// Hands back the ref it was given even when it is unknown, so only misuses_ shows the error.
CFTypeRef SimCoreFoundation::retain(CFTypeRef object) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end()) {
        ++misuses_;
        return object;
    }
    ++it->second.retain_count;
    return object;
}

CFKind SimCoreFoundation::get_kind(CFTypeRef object) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end()) {
        ++misuses_;
        return CFKind::Other;
    }
    // Indexed by the position of the active variant alternative, so the order here must follow the
    // variant's. Number stands twice because integers and doubles are separate alternatives.
    constexpr CFKind kinds[] = {CFKind::Array,  CFKind::String,  CFKind::Dictionary, CFKind::Number,
                                CFKind::Number, CFKind::Boolean, CFKind::Uuid,       CFKind::Other};
    return kinds[it->second.value.index()];
}

// Copies exactly length bytes, so the text needs no terminator and the caller's buffer may go away
// afterwards. The length must not be negative.
CFStringRef SimCoreFoundation::string_create_with_bytes_no_copy(const char* bytes, CFIndex length) {
    calls_.record("CFStringCreateWithBytesNoCopy", std::string(bytes, static_cast<std::size_t>(length)));
    // Recording comes first, so a call made to fail still appears in the log, but no object is
    // created for it.
    if (calls_.take_failure("CFStringCreateWithBytesNoCopy")) return 0;
    std::lock_guard lock(mutex_);
    return make_locked({std::string(bytes, static_cast<std::size_t>(length))});
}

// The result is borrowed: its count is not raised, so it lives only as long as the dictionary or
// another reference keeps it. With duplicate keys the first entry wins, and zero means not found.
// The key is checked even when the dictionary is bad, so two bad refs count as two misuses.
CFTypeRef SimCoreFoundation::dictionary_get_value(CFDictionaryRef dictionary, CFTypeRef key) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(dictionary);
    auto* entries = it == objects_.end() ? nullptr : std::get_if<Dictionary>(&it->second.value);
    const auto* text = string_locked(key);
    if (entries == nullptr) ++misuses_;
    if (entries == nullptr || text == nullptr) return 0;
    for (const auto& [name, value] : entries->entries) {
        if (name == *text) return value;
    }
    return 0;
}

// True means the exact value was stored. A lossy double also stores a result but returns false,
// while a misuse leaves the output untouched.
bool SimCoreFoundation::number_get_sint64(CFNumberRef number, std::int64_t* value) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(number);
    if (it == objects_.end()) {
        ++misuses_;
        return false;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&it->second.value)) {
        *value = *integer;
        return true;
    }
    // The round trip through an integer detects fractions, and the bounds stay just inside the
    // 64-bit range so that the cast is defined. 3.0 stores 3 and returns true, 2.5 stores 2 and
    // returns false, and 1e19 is clamped to 9.2e18 and returns false.
    if (const auto* real = std::get_if<double>(&it->second.value)) {
        // Exact conversions only, as the platform reports a lossy one.
        if (*real >= -9.2e18 && *real <= 9.2e18 && static_cast<double>(static_cast<std::int64_t>(*real)) == *real) {
            *value = static_cast<std::int64_t>(*real);
            return true;
        }
        *value = static_cast<std::int64_t>(*real >= 0 ? std::min(*real, 9.2e18) : std::max(*real, -9.2e18));
        return false;
    }
    ++misuses_;
    return false;
}

// A false result may be the stored value or a bad ref; misuses_ rises only for the latter.
bool SimCoreFoundation::boolean_get_value(CFBooleanRef boolean) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(boolean);
    const auto* value = it == objects_.end() ? nullptr : std::get_if<bool>(&it->second.value);
    if (value == nullptr) {
        ++misuses_;
        return false;
    }
    return *value;
}

// Creates a new string object on each successful call, which the caller has to release separately
// from the UUID.
CFStringRef SimCoreFoundation::uuid_create_string(CFUUIDRef uuid) {
    calls_.record("CFUUIDCreateString", fmt::format("{:#x}", uuid));
    if (calls_.take_failure("CFUUIDCreateString")) return 0;
    std::lock_guard lock(mutex_);
    auto it = objects_.find(uuid);
    const auto* value = it == objects_.end() ? nullptr : std::get_if<CFUuidValue>(&it->second.value);
    if (value == nullptr) {
        ++misuses_;
        return 0;
    }
    return make_locked({std::string(value->text)});
}

// The pointer leads into the table, so it may be used only while the lock is held and the object
// is alive. Callers need not count a null result, as that is done here.
const std::string* SimCoreFoundation::string_locked(CFStringRef ref) {
    auto it = objects_.find(ref);
    auto* string = it == objects_.end() ? nullptr : std::get_if<std::string>(&it->second.value);
    if (string == nullptr) ++misuses_;
    return string;
}

CFStringRef SimCoreFoundation::string_create_with_utf8(const char* text) {
    calls_.record("CFStringCreateWithCString", text);
    if (calls_.take_failure("CFStringCreateWithCString")) return 0;
    std::lock_guard lock(mutex_);
    return make_locked({std::string(text)});
}

// Inspects without side effects: unlike string_locked, a bad ref leaves misuses_ alone.
std::optional<std::string> SimCoreFoundation::string_value(CFStringRef ref) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(ref);
    if (it == objects_.end()) return std::nullopt;
    const auto* string = std::get_if<std::string>(&it->second.value);
    if (string == nullptr) return std::nullopt;
    return *string;
}

// An unset language list gives zero, while a list that is set but empty gives an array with no
// elements. The strings belong to the new array, so releasing the array is enough.
CFArrayRef SimCoreFoundation::copy_preferred_languages() {
    calls_.record("CFLocaleCopyPreferredLanguages");
    if (calls_.take_failure("CFLocaleCopyPreferredLanguages")) return 0;
    std::lock_guard lock(mutex_);
    if (!languages_) return 0;
    std::vector<CFTypeRef> elements;
    for (const auto& language : *languages_) elements.push_back(make_locked({language}));
    return make_locked({std::move(elements)});
}

CFIndex SimCoreFoundation::array_get_count(CFArrayRef array) {
    calls_.record("CFArrayGetCount", fmt::format("{:#x}", array));
    std::lock_guard lock(mutex_);
    auto it = objects_.find(array);
    auto* elements = it == objects_.end() ? nullptr : std::get_if<std::vector<CFTypeRef>>(&it->second.value);
    if (elements == nullptr) {
        ++misuses_;
        return 0;
    }
    return static_cast<CFIndex>(elements->size());
}

// Returns a borrowed ref, as dictionary_get_value does. An index outside the array counts as a
// misuse.
CFTypeRef SimCoreFoundation::array_get_value_at_index(CFArrayRef array, CFIndex index) {
    calls_.record("CFArrayGetValueAtIndex", fmt::format("{:#x} {}", array, index));
    std::lock_guard lock(mutex_);
    auto it = objects_.find(array);
    auto* elements = it == objects_.end() ? nullptr : std::get_if<std::vector<CFTypeRef>>(&it->second.value);
    if (elements == nullptr || index < 0 || static_cast<std::size_t>(index) >= elements->size()) {
        ++misuses_;
        return 0;
    }
    return (*elements)[static_cast<std::size_t>(index)];
}

// Counts UTF-16 units, not bytes: "aé" followed by an emoji holds 7 bytes but has length 4.
CFIndex SimCoreFoundation::string_get_length(CFStringRef string) {
    calls_.record("CFStringGetLength", fmt::format("{:#x}", string));
    std::lock_guard lock(mutex_);
    const auto* bytes = string_locked(string);
    if (bytes == nullptr) return 0;
    CFIndex units = 0;
    for (const auto& step : steps(*bytes)) units += step.units;
    return units;
}

// The range is in UTF-16 units, while the buffer limit and used length are in bytes. With a null
// buffer the limit is ignored and the call just measures.
CFStringBytes SimCoreFoundation::string_get_bytes(CFStringRef string, CFRange range,
                                                  CFStringEncoding encoding, std::uint8_t loss_byte,
                                                  bool is_external_representation, std::uint8_t* buffer,
                                                  CFIndex max_buffer_length) {
    calls_.record(
        "CFStringGetBytes",
        fmt::format("{:#x} range={},{} encoding={:#010x} loss={} external={} buffer={} max={}", string,
                    range.location, range.length, encoding, loss_byte, is_external_representation,
                    buffer == nullptr ? "none" : "some", max_buffer_length));
    if (calls_.take_failure("CFStringGetBytes")) return {};
    std::lock_guard lock(mutex_);
    const auto* bytes = string_locked(string);
    // The stand-in speaks UTF-8 only.
    if (bytes == nullptr || encoding != kCFStringEncodingUTF8) return {};
    CFStringBytes result;
    CFIndex unit = 0;
    for (const auto& step : steps(*bytes)) {
        const auto first = unit;
        unit += step.units;
        // A step is taken only when it lies wholly inside the range, so a surrogate pair is not
        // split. For "a" plus an emoji and range 0,2, the emoji spans units 1 to 3 and ends the
        // loop, leaving one unit and one byte converted.
        if (first < range.location) continue;
        if (unit > range.location + range.length) break;
        const auto size = static_cast<CFIndex>(step.end - step.begin);
        if (buffer != nullptr) {
            // A code point that does not fit is left out whole; the caller can resume from the
            // converted count.
            if (result.used_buffer_length + size > max_buffer_length) break;
            std::copy(bytes->begin() + static_cast<std::ptrdiff_t>(step.begin),
                      bytes->begin() + static_cast<std::ptrdiff_t>(step.end),
                      buffer + result.used_buffer_length);
        }
        result.converted += step.units;
        result.used_buffer_length += size;
    }
    return result;
}

void SimCoreFoundation::release(CFTypeRef object) {
    calls_.record("CFRelease", fmt::format("{:#x}", object));
    std::lock_guard lock(mutex_);
    release_locked(object);
}

// Affects later copies only; arrays already handed out keep their strings.
void SimCoreFoundation::set_preferred_languages(std::optional<std::vector<std::string>> languages) {
    std::lock_guard lock(mutex_);
    languages_ = std::move(languages);
}

// Counts contained objects too, so an unreleased array of two strings adds three.
std::size_t SimCoreFoundation::live_objects() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

std::size_t SimCoreFoundation::misuses() const {
    std::lock_guard lock(mutex_);
    return misuses_;
}

}  // namespace quilmet::platform::sim
