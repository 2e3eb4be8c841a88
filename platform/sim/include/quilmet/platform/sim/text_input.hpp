#pragma once
// The stand-in Text Input Sources: the current layout is a table of the stand-in's own (key code to
// the character it types plain and with Command down), handed out as opaque bytes that only this
// stand-in's key_translate reads. us_layout() is the ANSI US layout's letters, digits and
// punctuation; a test builds others (a layout whose A key types q, one without "[") or sets none.
// A character above U+FFFF translates to its two surrogate units. Failures: "key_translate" answers
// an error status.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/text_input.hpp"

namespace quilmet::platform::sim {

struct SimKeyboardLayout {
    struct Key {
        char32_t plain = 0;
        char32_t command = 0;  // 0: as plain
    };
    std::map<std::uint16_t, Key> keys;
    std::uint32_t keyboard_type = 40;

    static SimKeyboardLayout us_layout();
    std::vector<std::uint8_t> encode() const;
};

class SimTextInput final : public TextInput {
public:
    SimTextInput();

    // --- test controls (nullopt: no current layout)
    void set_layout(std::optional<SimKeyboardLayout> layout);
    // The input source exists but has no layout data.
    void set_layout_data_missing(bool missing);
    std::size_t live_sources() const;
    CallLog& calls() { return calls_; }

    // --- TextInput
    InputSourceRef copy_current_keyboard_layout_input_source() override;
    std::optional<std::vector<std::uint8_t>> unicode_key_layout_data(InputSourceRef source) override;
    void release(InputSourceRef source) override;
    std::uint32_t keyboard_type() override;
    OSStatus key_translate(std::span<const std::uint8_t> layout, std::uint16_t key_code, std::uint16_t action,
                           std::uint32_t modifier_key_state, std::uint32_t keyboard_type, std::uint32_t options,
                           std::uint32_t& dead_key_state, std::span<std::uint16_t> out, std::size_t& length) override;

private:
    mutable std::mutex mutex_;
    std::optional<SimKeyboardLayout> layout_;
    bool data_missing_ = false;
    std::map<InputSourceRef, std::vector<std::uint8_t>> sources_;
    InputSourceRef next_ = 0x9000;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
