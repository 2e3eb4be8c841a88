#pragma once
// The armed-session record: the file "armed-session" in the runtime directory that names the boot
// and login session an agent was armed in, so that an agent restarted in the same login (after a
// crash or a relaunch) arms at once. Every failure is logged and absorbed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/atomic_file.hpp"

namespace quilmet::agent::lifecycle::armed_session {

inline constexpr std::string_view kTarget = "quilmet_agent::lifecycle::armed_session";
inline constexpr std::string_view kRecordName = "armed-session";
inline constexpr std::string_view kTempName = "armed-session.tmp";

struct LoginSessionIdentity {
    std::string boot_session_uuid;
    std::uint32_t audit_session_id = 0;
    friend bool operator==(const LoginSessionIdentity&, const LoginSessionIdentity&) = default;
};

// Where the record lives and how it is written; tests replace them. The session comes from the
// installed platform area.
struct RecordPorts {
    // The runtime directory of the current build profile; none without a home directory.
    std::function<std::optional<std::filesystem::path>()> runtime_dir = default_runtime_dir;
    core::FileOps* files = &core::system_file_ops();

    static std::optional<std::filesystem::path> default_runtime_dir();
};

// The runtime directory joined with "armed-session"; none (logged) without a runtime directory.
std::optional<std::filesystem::path> armed_session_record_path(const RecordPorts& ports = {});

// The boot session UUID and the audit session id of this login; none (logged) when either
// cannot be read.
std::optional<LoginSessionIdentity> read_login_session_identity();

// "UUID SP id LF" through "armed-session.tmp" and a rename.
void write_armed_session_record(const RecordPorts& ports = {});

// Whether the record names this login.
bool armed_session_record_matches(const RecordPorts& ports = {});

// Whether `content` names `identity`: trailing White_Space trimmed, the UUID byte for byte, one
// blank, the id in decimal (one leading "+" allowed).
bool record_names(std::string_view content, const LoginSessionIdentity& identity);

void clear_armed_session_record(const RecordPorts& ports = {});

}  // namespace quilmet::agent::lifecycle::armed_session
