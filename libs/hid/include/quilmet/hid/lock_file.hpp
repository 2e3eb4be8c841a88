#pragma once
// Cross-process lock files in "quilmet-locks": HID++ software-id leases and the receiver host
// lock both rest on a non-blocking exclusive flock of one file there. Files are created on first
// use and never removed; what locks is the flock of an open file, not the file's existence.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/core/config.hpp"
#include "quilmet/core/config/environment.hpp"
#include "quilmet/core/single_instance.hpp"
#include "quilmet/runtime/hash.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hid {

inline constexpr std::string_view kLockDirName = "quilmet-locks";

// 64-bit FNV-1a over the text's bytes.
using runtime::fnv1a_64;
// "node-" and the FNV-1a hash of the key text as 16 lower-case hex digits.
std::string hid_node_lock_key(std::string_view key_text);

// TMPDIR when set (unchanged), else the system's per-user temporary directory, else "/tmp";
// joined with "quilmet-locks". Touches no file.
std::filesystem::path hid_lock_dir(const core::config::Environment& env);
std::filesystem::path hid_lock_dir();

// The open file that holds the exclusive lock; the lock lasts until it closes.
using LockFile = core::LockHandle;
// Another open file holds the lock (in this process or another).
struct LockBusy {
    friend bool operator==(const LockBusy&, const LockBusy&) = default;
};
using LockAttempt = std::variant<LockFile, LockBusy>;

// Creates `dir` (mode 0777 under the umask), opens `file_name` in it (read-write and created with
// mode 0666, or read-only when this user may not write it) and takes a non-blocking exclusive
// flock. Never waits for a lock and never removes a file.
Result<LockAttempt, core::config::IoError> lock_node_file(const std::filesystem::path& dir, std::string_view file_name);
// The same in hid_lock_dir().
Result<LockAttempt, core::config::IoError> lock_node_file(std::string_view file_name);

}  // namespace quilmet::hid
