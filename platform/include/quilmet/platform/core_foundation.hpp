#pragma once
// What the agent needs of CoreFoundation, in plain values: the user's preferred languages as an
// owned array of strings. References are opaque numbers (0 is none) with the platform's ownership
// rules: what a copy call returns must be released once; what a get call returns is borrowed.

#include <cstdint>
#include <optional>
#include <string>

namespace quilmet::platform {

using CFTypeRef = std::uint64_t;
using CFArrayRef = CFTypeRef;
using CFStringRef = CFTypeRef;
using CFDictionaryRef = CFTypeRef;
using CFNumberRef = CFTypeRef;
using CFUUIDRef = CFTypeRef;
using CFBooleanRef = CFTypeRef;
using CFIndex = std::int64_t;
using CFStringEncoding = std::uint32_t;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// What CFGetTypeID tells of an object, among the types the agent reads.
enum class CFKind : std::uint8_t { Array, Dictionary, String, Number, Boolean, Uuid, Other };

struct CFRange {
    CFIndex location = 0;
    CFIndex length = 0;
};

// What CFStringGetBytes reports: the UTF-16 units converted and the bytes produced (or, without a
// buffer, the bytes needed).
struct CFStringBytes {
    CFIndex converted = 0;
    CFIndex used_buffer_length = 0;
};

class CoreFoundation {
  public:
    virtual ~CoreFoundation() = default;

    // CFLocaleCopyPreferredLanguages: an owned array of language-tag strings, or 0.
    virtual CFArrayRef copy_preferred_languages() = 0;
    // CFArrayGetCount.
    virtual CFIndex array_get_count(CFArrayRef array) = 0;
    // CFArrayGetValueAtIndex: borrowed from the array.
    virtual CFTypeRef array_get_value_at_index(CFArrayRef array, CFIndex index) = 0;
    // CFStringCreateWithCString in UTF-8: an owned string, or 0.
    virtual CFStringRef string_create_with_utf8(const char* text) = 0;
    // CFStringGetLength: in UTF-16 units.
    virtual CFIndex string_get_length(CFStringRef string) = 0;
    // CFStringGetBytes. A loss byte of 0 stops at the first character the encoding cannot hold;
    // with no buffer (null) nothing is written and the needed size is reported.
    virtual CFStringBytes string_get_bytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                                           std::uint8_t loss_byte, bool is_external_representation,
                                           std::uint8_t* buffer, CFIndex max_buffer_length) = 0;
    // CFRelease.
    virtual void release(CFTypeRef object) = 0;

    // CFRetain: the object itself.
    virtual CFTypeRef retain(CFTypeRef object) = 0;
    // CFGetTypeID, as the kind of object.
    virtual CFKind get_kind(CFTypeRef object) = 0;
    // CFStringCreateWithBytesNoCopy in UTF-8: the bytes are not copied and must outlive the string.
    virtual CFStringRef string_create_with_bytes_no_copy(const char* bytes, CFIndex length) = 0;
    // CFDictionaryGetValue: borrowed from the dictionary, or 0.
    virtual CFTypeRef dictionary_get_value(CFDictionaryRef dictionary, CFTypeRef key) = 0;
    // CFNumberGetValue as kCFNumberSInt64Type: false when the number does not convert exactly.
    virtual bool number_get_sint64(CFNumberRef number, std::int64_t* value) = 0;
    // CFUUIDCreateString: an owned string, or 0.
    virtual CFStringRef uuid_create_string(CFUUIDRef uuid) = 0;
    // CFBooleanGetValue.
    virtual bool boolean_get_value(CFBooleanRef boolean) = 0;
};

// The whole string as UTF-8 text (CFStringGetLength and CFStringGetBytes), or nullopt when it does
// not convert whole.
std::optional<std::string> string_to_utf8(CoreFoundation& cf, CFStringRef string);

}  // namespace quilmet::platform
