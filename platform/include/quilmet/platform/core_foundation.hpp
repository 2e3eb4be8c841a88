#pragma once
// What the agent needs of CoreFoundation, in plain values: the user's preferred languages as an
// owned array of strings. References are opaque numbers (0 is none) with the platform's ownership
// rules: what a copy call returns must be released once; what a get call returns is borrowed.

#include <cstdint>

namespace quilmet::platform {

using CFTypeRef = std::uint64_t;
using CFArrayRef = CFTypeRef;
using CFStringRef = CFTypeRef;
using CFIndex = std::int64_t;
using CFStringEncoding = std::uint32_t;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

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
};

}  // namespace quilmet::platform
