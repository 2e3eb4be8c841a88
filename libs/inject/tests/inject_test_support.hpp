#pragma once
// Reading posted key events back from the stand-in's recorder.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quilmet/hook/event.hpp"
#include "quilmet/platform/sim/events.hpp"

namespace quilmet::inject::test {

struct PostedKey {
    std::uint16_t code = 0;
    bool down = false;
    std::uint64_t flags = 0;
    friend bool operator==(const PostedKey&, const PostedKey&) = default;
};

inline std::vector<PostedKey> posted_keys(const platform::sim::SimEvents& events) {
    std::vector<PostedKey> keys;
    for (const auto& p : events.posted()) {
        if (!p.event.key_code) continue;
        keys.push_back({*p.event.key_code, p.event.key_down.value_or(false), p.event.flags});
    }
    return keys;
}

// Every posted event carries the marker, comes from a HID-state source and goes to the HID tap.
inline bool all_marked_at_hid_tap(const platform::sim::SimEvents& events) {
    for (const auto& p : events.posted()) {
        if (p.location != platform::kCGHIDEventTap || p.event.source_state != platform::kCGEventSourceStateHIDSystemState ||
            p.event.integer(platform::kCGEventSourceUserData) != hook::INJECTED_EVENT_MARKER ||
            p.event.field_writes.empty() || p.event.field_writes.back().first != platform::kCGEventSourceUserData) {
            return false;
        }
    }
    return true;
}

// An executable shell script standing in for a program.
inline std::string write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quilmet::inject::test
