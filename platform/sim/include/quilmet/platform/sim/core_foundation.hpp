#pragma once
// The stand-in CoreFoundation area: the preferred-languages list is whatever a test sets (one
// "en-US" entry by default, as on a typical Mac). Every copy hands out a new array with its own
// retain count, so a test can check that each one was released exactly once; releasing something
// not alive, or asking an array call of a string, counts as a misuse.
//
// Entries are byte strings handed out as stored, so a test can make the platform produce bytes that
// are not UTF-8. Failures: "CFLocaleCopyPreferredLanguages" gives no array, "CFStringGetBytes"
// converts nothing.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quilmet/platform/core_foundation.hpp"
#include "quilmet/platform/sim/call_log.hpp"

namespace quilmet::platform::sim {

// A value tree for building the objects a fake system call returns, malformed shapes included.
struct CFValue;
struct CFUuidValue {
    std::string text;  // what CFUUIDCreateString gives
};
struct CFOtherValue {};  // an object of a type the agent does not read
struct CFEntry;
using CFValueArray = std::vector<CFValue>;
using CFValueDictionary = std::vector<CFEntry>;
struct CFValue {
    std::variant<CFValueArray, CFValueDictionary, std::string, std::int64_t, double, bool, CFUuidValue, CFOtherValue>
        value;
};
struct CFEntry {
    std::string key;
    CFValue value;
};

class SimCoreFoundation final : public CoreFoundation {
  public:
    CFArrayRef copy_preferred_languages() override;
    CFIndex array_get_count(CFArrayRef array) override;
    CFTypeRef array_get_value_at_index(CFArrayRef array, CFIndex index) override;
    CFStringRef string_create_with_utf8(const char* text) override;
    CFIndex string_get_length(CFStringRef string) override;
    CFStringBytes string_get_bytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                                   std::uint8_t loss_byte, bool is_external_representation,
                                   std::uint8_t* buffer, CFIndex max_buffer_length) override;
    void release(CFTypeRef object) override;
    CFTypeRef retain(CFTypeRef object) override;
    CFKind get_kind(CFTypeRef object) override;
    CFStringRef string_create_with_bytes_no_copy(const char* bytes, CFIndex length) override;
    CFTypeRef dictionary_get_value(CFDictionaryRef dictionary, CFTypeRef key) override;
    bool number_get_sint64(CFNumberRef number, std::int64_t* value) override;
    CFStringRef uuid_create_string(CFUUIDRef uuid) override;
    bool boolean_get_value(CFBooleanRef boolean) override;

    // An owned object (released with release()) built from the tree; containers own their values.
    CFTypeRef make_value(const CFValue& value);

    // Test controls. nullopt: the platform has no list at all.
    void set_preferred_languages(std::optional<std::vector<std::string>> languages);
    // Arrays and strings handed out and not yet freed.
    std::size_t live_objects() const;
    std::size_t misuses() const;
    // The bytes of a live string, or nullopt when `ref` is none.
    std::optional<std::string> string_value(CFStringRef ref) const;
    CallLog& calls() { return calls_; }

  private:
    struct Dictionary {
        std::vector<std::pair<std::string, CFTypeRef>> entries;
    };
    struct Object {
        std::variant<std::vector<CFTypeRef>, std::string, Dictionary, std::int64_t, double, bool, CFUuidValue,
                     CFOtherValue>
            value;
        std::int64_t retain_count = 1;
    };
    CFTypeRef make_locked(Object object);
    void release_locked(CFTypeRef ref);
    CFTypeRef make_value_locked(const CFValue& value);
    const std::string* string_locked(CFStringRef ref);

    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> languages_{std::vector<std::string>{"en-US"}};
    std::map<CFTypeRef, Object> objects_;
    CFTypeRef next_ref_ = 0x1000;
    std::size_t misuses_ = 0;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
