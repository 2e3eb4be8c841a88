/*
 * Serves a settable keyboard layout as bytes and translates key codes from those bytes. Copying
 * the current source encodes the layout and files the result under a new ref,
 * unicode_key_layout_data hands the bytes out, and key_translate decodes them without looking at
 * layout_. encode and key_translate therefore have to agree on the format. An entry stays in
 * sources_ until release, and live_sources counts those still held.
 */
#include "quilmet/platform/sim/text_input.hpp"

#include <fmt/format.h>

#include <cstring>

namespace quilmet::platform::sim {

namespace {
// Eight characters with no terminating NUL. They open each encoded layout, and key_translate
// refuses data that lacks them.
constexpr char kMagic[8] = {'s', 'i', 'm', 'u', 'c', 'h', 'r', '1'};
// One key takes ten bytes: the code, the plain character and the command character. A layout of n
// keys is 8 + 10n bytes long.
constexpr std::size_t kEntry = 2 + 4 + 4;

// Writes the low byte first whatever the host's order, so 'a' (0x61) becomes 61 00 00 00; get32
// reverses this.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
}  // namespace

SimKeyboardLayout SimKeyboardLayout::us_layout() {
    // ANSI key codes of the US layout.
    static const std::pair<std::uint16_t, char32_t> table[] = {
        {0, 'a'},  {1, 's'},  {2, 'd'},  {3, 'f'},  {4, 'h'},  {5, 'g'},   {6, 'z'},  {7, 'x'},  {8, 'c'},
        {9, 'v'},  {11, 'b'}, {12, 'q'}, {13, 'w'}, {14, 'e'}, {15, 'r'},  {16, 'y'}, {17, 't'}, {18, '1'},
        {19, '2'}, {20, '3'}, {21, '4'}, {22, '6'}, {23, '5'}, {24, '='},  {25, '9'}, {26, '7'}, {27, '-'},
        {28, '8'}, {29, '0'}, {30, ']'}, {31, 'o'}, {32, 'u'}, {33, '['},  {34, 'i'}, {35, 'p'}, {37, 'l'},
        {38, 'j'}, {39, '\''}, {40, 'k'}, {41, ';'}, {42, '\\'}, {43, ','}, {44, '/'}, {45, 'n'}, {46, 'm'},
        {47, '.'}, {50, '`'},
    };
    SimKeyboardLayout layout;
    for (auto [code, ch] : table) layout.keys[code] = {ch, 0};
    return layout;
}

std::vector<std::uint8_t> SimKeyboardLayout::encode() const {
    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    for (const auto& [code, key] : keys) {
        out.push_back(static_cast<std::uint8_t>(code));
        out.push_back(static_cast<std::uint8_t>(code >> 8));
        put32(out, key.plain);
        put32(out, key.command);
    }
    return out;
}

SimTextInput::SimTextInput() : layout_(SimKeyboardLayout::us_layout()) {}

void SimTextInput::set_layout(std::optional<SimKeyboardLayout> layout) {
    std::lock_guard lock(mutex_);
    layout_ = std::move(layout);
}

void SimTextInput::set_layout_data_missing(bool missing) {
    std::lock_guard lock(mutex_);
    data_missing_ = missing;
}

std::size_t SimTextInput::live_sources() const {
    std::lock_guard lock(mutex_);
    return sources_.size();
}

InputSourceRef SimTextInput::copy_current_keyboard_layout_input_source() {
    calls_.record("TISCopyCurrentKeyboardLayoutInputSource");
    std::lock_guard lock(mutex_);
    if (!layout_) return 0;
    auto ref = next_++;
    // The bytes are a snapshot, so a later set_layout does not alter sources already copied. With
    // data_missing_ set the caller still gets a ref, but its entry is empty.
    sources_[ref] = data_missing_ ? std::vector<std::uint8_t>{} : layout_->encode();
    return ref;
}

std::optional<std::vector<std::uint8_t>> SimTextInput::unicode_key_layout_data(InputSourceRef source) {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(source);
    // The flag is read again here, so setting it also withholds the data of sources copied
    // earlier.
    if (it == sources_.end() || data_missing_) return std::nullopt;
    return it->second;
}

void SimTextInput::release(InputSourceRef source) {
    std::lock_guard lock(mutex_);
    sources_.erase(source);
}

std::uint32_t SimTextInput::keyboard_type() {
    std::lock_guard lock(mutex_);
    return layout_ ? layout_->keyboard_type : 0;
}

OSStatus SimTextInput::key_translate(std::span<const std::uint8_t> layout, std::uint16_t key_code, std::uint16_t action,
                                     std::uint32_t modifier_key_state, std::uint32_t /*keyboard_type*/,
                                     std::uint32_t /*options*/, std::uint32_t& dead_key_state,
                                     std::span<std::uint16_t> out, std::size_t& length) {
    // Cleared first so that each early return leaves a length of 0.
    length = 0;
    if (auto failure = calls_.take_failure("key_translate")) return static_cast<OSStatus>(*failure);
    constexpr OSStatus kParamErr = -50;
    // The size test has to come before memcmp, which would otherwise read past a short span.
    if (layout.size() < sizeof kMagic || std::memcmp(layout.data(), kMagic, sizeof kMagic) != 0 ||
        action != kUCKeyActionDown) {
        return kParamErr;
    }
    dead_key_state = 0;
    // An incomplete entry at the end is ignored, as the bound asks for all ten bytes.
    for (std::size_t at = sizeof kMagic; at + kEntry <= layout.size(); at += kEntry) {
        auto code = static_cast<std::uint16_t>(layout[at] | layout[at + 1] << 8);
        if (code != key_code) continue;
        char32_t ch = get32(&layout[at + 2]);
        // Bit 0 of the modifier state selects the command character. A command character of 0
        // means the key has none, and the plain one is used.
        if (char32_t cmd = get32(&layout[at + 6]); (modifier_key_state & 1) != 0 && cmd != 0) ch = cmd;
        std::uint16_t units[2];
        std::size_t n = 0;
        if (ch > 0xFFFF) {
            // Characters above 0xFFFF become a UTF-16 surrogate pair. For 0x1F600 the remainder is
            // 0xF600, which gives 0xD83D and 0xDE00.
            units[0] = static_cast<std::uint16_t>(0xD800 + ((ch - 0x10000) >> 10));
            units[1] = static_cast<std::uint16_t>(0xDC00 + ((ch - 0x10000) & 0x3FF));
            n = 2;
        } else {
            units[0] = static_cast<std::uint16_t>(ch);
            n = 1;
        }
        // Checked before the copy, so a buffer too small for the pair receives no half of it.
        if (n > out.size()) return kParamErr;
        std::copy(units, units + n, out.begin());
        length = n;
        return noErr;
    }
    return noErr;  // a key that types nothing
}

}  // namespace quilmet::platform::sim
