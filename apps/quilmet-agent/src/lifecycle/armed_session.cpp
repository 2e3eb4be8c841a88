/*
 * Keeps a one-line file that names the login session in which the agent armed, so that a later
 * start can tell whether it runs in the same one. The identity is the boot session's UUID plus the
 * audit session's id; writing formats the pair, matching reads the file and compares it with the
 * current pair, clearing deletes the file. Failures are logged and go no further: a record that
 * cannot be found, read or compared counts as no match.
 */
#include "quilmet/agent/lifecycle/armed_session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "quilmet/core/config.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/core/text/unicode.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/session.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/result.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::agent::lifecycle::armed_session {

namespace {

using core::config::IoError;

// A UUID in text form takes 36 characters and a terminator, so it fits with room to spare.
constexpr std::size_t kBootSessionBuffer = 64;
constexpr std::string_view kBootSessionName = "kern.bootsessionuuid";
constexpr std::string_view kNotUtf8 = "kern.bootsessionuuid is not a UTF-8 string";

std::string display(const std::filesystem::path& path) {
    return core::config::display_path(path);
}

// A null `session` is answered with the text for `ENOSYS`, so the caller needs no check of its own
// before this call.
Result<std::string, std::string> read_boot_session_uuid(platform::Session* session) {
    std::array<std::uint8_t, kBootSessionBuffer> buffer{};
    if (session == nullptr) return err(IoError::from_errno(ENOSYS).message);
    const auto length = session->sysctl_by_name(kBootSessionName, buffer);
    if (!length) return err(IoError::from_errno(errno).message);
    // A reported length beyond the buffer, such as 80, would make the view below run past its end.
    if (*length > buffer.size()) return err(std::string(kNotUtf8));
    std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), *length);
    // Cuts at the first NUL: 37 bytes with a terminator become the 36 of the text. Without a NUL,
    // `find` gives `npos` and the whole view stays.
    bytes = bytes.substr(0, bytes.find('\0'));
    if (!runtime::is_valid_utf8(bytes)) return err(std::string(kNotUtf8));
    return std::string(bytes);
}

// The record's content, or whether it is absent.
struct RecordText {
    // Kept apart from an error because an absent file is the normal state and is not worth a
    // warning, and apart from an empty text, which is a file that matches nothing.
    bool missing = false;
    std::string text;
};

Result<RecordText, IoError> read_record(const std::filesystem::path& path) {
    // `O_CLOEXEC` keeps the descriptor from leaking into a program started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return RecordText{.missing = true, .text = {}};
        return err(IoError::from_errno(errno));
    }
    RecordText out;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            // Saved first, because `close` may overwrite `errno`.
            const int e = errno;
            ::close(fd);
            return err(IoError::from_errno(e));
        }
        if (n == 0) break;
        out.text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!runtime::is_valid_utf8(out.text)) return err(IoError::invalid_utf8());
    return out;
}

// A write may take less than it was given, so this goes on with the rest: 25 of 40 bytes written
// leaves 15 for the next round. `files.write` returns the error number itself and puts the count
// in `written`.
Result<void, IoError> write_all(core::FileOps& files, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t written = 0;
        const int e =
            files.write(fd, reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), written);
        if (e == EINTR) continue;
        if (e != 0) return err(IoError::from_errno(e));
        // Success with no progress would otherwise repeat for ever.
        if (written == 0) {
            return err(IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
        }
        // `remove_prefix` beyond the view's size is undefined, hence the bound.
        bytes.remove_prefix(std::min(written, bytes.size()));
    }
    return ok;
}

// Steps 2 to 5 of a write: the directory, the temporary file written whole, the rename. A
// temporary file a failure leaves behind stays where it is.
Result<void, IoError> write_record(const std::filesystem::path& path, std::string_view content,
                                   core::FileOps& files) {
    // The content goes into a temporary file in the same directory and is then renamed over the
    // record. A reader thus finds the old line or the new one, not half of one.
    const auto dir = path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // 0777 under the umask
    if (ec) return err(IoError::from_errno(ec.value()));

    int dir_fd = -1;
    if (const int e = files.open_directory(dir.string(), dir_fd); e != 0) return err(IoError::from_errno(e));
    int fd = -1;
    // `O_TRUNC` lets a temporary file left by an earlier failure be reused without its old content
    // showing through.
    if (const int e =
            files.open_at(dir_fd, std::string(kTempName), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, fd);
        e != 0) {
        files.close(dir_fd);
        return err(IoError::from_errno(e));
    }
    auto written = write_all(files, fd, content);
    // Closed before the result is looked at, so both outcomes release the descriptor; the
    // directory's is closed on every path below too.
    files.close(fd);
    if (!written) {
        files.close(dir_fd);
        return written;
    }
    const int renamed = files.rename_at(dir_fd, std::string(kTempName), path.filename().string());
    files.close(dir_fd);
    if (renamed != 0) return err(IoError::from_errno(renamed));
    return ok;
}

// The decimal after the blank: digits only, one leading "+" allowed, within 32 bits.
std::optional<std::uint32_t> parse_session_id(std::string_view text) {
    // `std::from_chars` does not accept a plus sign itself. With one removed here, "+5" is read as
    // 5 and "++5" is refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses a number too large for 32 bits, such as 4294967296, and one with something behind
    // it, such as "12x".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::filesystem::path> RecordPorts::default_runtime_dir() {
    return core::config::runtime_dir(core::config::build_profile());
}

// An unset `runtime_dir` port counts as no directory. The record is then neither written, matched
// nor cleared.
std::optional<std::filesystem::path> armed_session_record_path(const RecordPorts& ports) {
    auto dir = ports.runtime_dir ? ports.runtime_dir() : std::nullopt;
    if (!dir) {
        log::warn(kTarget, "no runtime dir for the armed-session record",
                  {{"error", std::string(core::config::NO_HOME_DIRECTORY)}});
        return std::nullopt;
    }
    return core::config::join_path(*dir, kRecordName);
}

// Both halves are needed; if one cannot be read there is no identity at all.
std::optional<LoginSessionIdentity> read_login_session_identity() {
    auto session = platform::Installed<platform::Session>::get();
    // `session` may be null here. The reader reports that as an error, so the code after the next
    // check can dereference it.
    auto uuid = read_boot_session_uuid(session.get());
    if (!uuid) {
        log::warn(kTarget, "could not read the boot session", {{"error", uuid.error()}});
        return std::nullopt;
    }
    std::uint32_t id = 0;
    if (const std::int32_t status = session->session_get_info(id); status != 0) {
        log::warn(kTarget, "could not read the audit session", {{"status", status}});
        return std::nullopt;
    }
    return LoginSessionIdentity{std::move(*uuid), id};
}

void write_armed_session_record(const RecordPorts& ports) {
    const auto path = armed_session_record_path(ports);
    if (!path) return;
    const auto identity = read_login_session_identity();
    if (!identity) return;
    // With the UUID "ABC" and session 100 this gives "ABC 100" and a line end, the form
    // `record_names` takes apart again.
    const auto content = fmt::format("{} {}\n", identity->boot_session_uuid, identity->audit_session_id);
    if (auto written = write_record(*path, content, *ports.files); !written) {
        log::warn(kTarget, "could not record the armed session — a crash respawn will stay dormant",
                  {{"error", written.error().message}, {"path", display(*path)}});
    }
}

// Compares strictly: "ABC 100" and a line end matches UUID "ABC" with id 100, but two blanks
// between the parts leave " 100" for the number, which the parser refuses.
bool record_names(std::string_view content, const LoginSessionIdentity& identity) {
    // Leading white space stays, so a line that starts with a blank never matches.
    content = core::text::trim_unicode_space_end(content);
    const auto blank = content.find(' ');
    if (blank == std::string_view::npos) return false;
    const auto id = parse_session_id(content.substr(blank + 1));
    return id && content.substr(0, blank) == identity.boot_session_uuid && *id == identity.audit_session_id;
}

// Answers true just when path, identity and file are all available and agree. On doubt the agent
// stays dormant rather than arming unasked.
bool armed_session_record_matches(const RecordPorts& ports) {
    const auto path = armed_session_record_path(ports);
    if (!path) return false;
    const auto identity = read_login_session_identity();
    if (!identity) return false;
    auto read = read_record(*path);
    if (!read) {
        log::warn(kTarget, "could not read the armed-session record",
                  {{"error", read.error().message}, {"path", display(*path)}});
        return false;
    }
    return !read->missing && record_names(read->text, *identity);
}

void clear_armed_session_record(const RecordPorts& ports) {
    const auto path = armed_session_record_path(ports);
    if (!path) return;
    if (::unlink(path->c_str()) == 0) {
        log::debug(kTarget, "cleared the armed-session record", {{"path", display(*path)}});
        return;
    }
    const int e = errno;
    // Nothing to clear is the wanted result, so it passes without a message.
    if (e == ENOENT) return;
    log::warn(kTarget, "could not clear the armed-session record",
              {{"error", IoError::from_errno(e).message}, {"path", display(*path)}});
}

}  // namespace quilmet::agent::lifecycle::armed_session
