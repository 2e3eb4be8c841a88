#pragma once
// What the agent needs of the Text Input Sources: the current keyboard layout's Unicode key layout
// data and keyboard type, and the translation of a key press into UTF-16 units on such a layout.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quilmet::platform {

using InputSourceRef = std::uint64_t;
using OSStatus = std::int32_t;

inline constexpr OSStatus noErr = 0;
inline constexpr std::uint16_t kUCKeyActionDown = 0;
inline constexpr std::uint32_t kUCKeyTranslateNoDeadKeysMask = 1;

class TextInput {
public:
    virtual ~TextInput() = default;
    // TISCopyCurrentKeyboardLayoutInputSource: owned, 0 when there is none.
    virtual InputSourceRef copy_current_keyboard_layout_input_source() = 0;
    // TISGetInputSourceProperty(kTISPropertyUnicodeKeyLayoutData): the data's bytes; nullopt when the
    // property is missing or is no data.
    virtual std::optional<std::vector<std::uint8_t>> unicode_key_layout_data(InputSourceRef source) = 0;
    virtual void release(InputSourceRef source) = 0;
    // LMGetKbdType.
    virtual std::uint32_t keyboard_type() = 0;
    // UCKeyTranslate: writes at most out.size() units and their count into `length`.
    virtual OSStatus key_translate(std::span<const std::uint8_t> layout, std::uint16_t key_code, std::uint16_t action,
                                   std::uint32_t modifier_key_state, std::uint32_t keyboard_type,
                                   std::uint32_t options, std::uint32_t& dead_key_state, std::span<std::uint16_t> out,
                                   std::size_t& length) = 0;
};

}  // namespace quilmet::platform
