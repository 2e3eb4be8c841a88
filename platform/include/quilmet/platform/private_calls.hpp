#pragma once
// What the agent needs of the system's private calls: opening a framework by path and looking up a
// function in it by name. Either may miss (the calls are not part of the public system), so every
// caller copes with none. The function types are those the system exports.

#include <cstdint>

#include "quilmet/platform/core_foundation.hpp"

namespace quilmet::platform {

using LibraryHandle = std::uint64_t;  // 0 is none

// dlopen's lazy binding.
inline constexpr int kRtldLazy = 0x1;
// dlsym's RTLD_DEFAULT: every image loaded in the process.
inline constexpr LibraryHandle kRtldDefault = static_cast<LibraryHandle>(-2);

class PrivateCalls {
public:
    virtual ~PrivateCalls() = default;
    // dlopen: 0 when the framework cannot be opened.
    virtual LibraryHandle dl_open(const char* path, int mode) = 0;
    // dlsym: nullptr when the framework exports no such symbol.
    virtual void* dl_sym(LibraryHandle handle, const char* name) = 0;
};

// Dock and symbolic hot keys (ApplicationServices).
using CoreDockSendNotificationFn = std::int32_t (*)(CFStringRef name, std::int32_t unused);
using CGSGetSymbolicHotKeyValueFn = std::int32_t (*)(std::uint32_t hotkey, std::uint16_t* key_equivalent,
                                                     std::uint16_t* virtual_key, std::uint32_t* modifiers);
using CGSIsSymbolicHotKeyEnabledFn = bool (*)(std::uint32_t hotkey);
using CGSSetSymbolicHotKeyEnabledFn = std::int32_t (*)(std::uint32_t hotkey, bool enabled);

}  // namespace quilmet::platform
