#pragma once
// Replacing a file so that its name always refers to the complete old file, to no file (when
// there was none) or to the complete new one: a temporary file in the same directory, given the
// old file's mode and owner, written whole, flushed to the storage device, renamed over the old
// name, then the directory flushed. Every step names files relative to one directory descriptor.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quilmet/core/config.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core {

// The file calls of a replacement; every call returns 0 or an errno value. A test double
// overrides some of them to inject failures.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int open_directory(const std::string& path, int& fd);
    virtual int open_at(int dir, const std::string& name, int flags, mode_t mode, int& fd);
    virtual int stat_at(int dir, const std::string& name, struct stat& st);  // no link following
    virtual int change_mode(int fd, mode_t mode);
    virtual int change_owner(int fd, uid_t owner, gid_t group);
    virtual int write(int fd, const std::byte* data, std::size_t size, std::size_t& written);
    virtual int full_flush(int fd);  // to the storage device itself where the system can
    virtual int rename_at(int dir, const std::string& from, const std::string& to);
    virtual int flush_directory(int dir);
    virtual int unlink_at(int dir, const std::string& name);
    virtual void close(int fd);
    virtual std::uint32_t random_u32();
    virtual uid_t effective_user();
};

FileOps& system_file_ops();

// How the temporary file is named in the target's directory.
struct TempFileName {
    // "." + the final name + "." + 6 random characters of [A-Za-z0-9], created exclusively and
    // drawn again while the name is taken.
    static TempFileName random() { return TempFileName{}; }
    // This name, created or truncated.
    static TempFileName fixed(std::string name) { return TempFileName{std::move(name)}; }

    std::optional<std::string> name;
};

// Writes `bytes` under `target`. The error is the OS error of the failed step, or "failed to
// write whole buffer" for a write that wrote nothing. A write failure removes the temporary file;
// once the commit (flush, rename) has begun it is left in place.
Result<void, config::IoError> replace_file_atomically(const std::filesystem::path& target,
                                                      std::span<const std::byte> bytes,
                                                      const TempFileName& temp = TempFileName::random(),
                                                      FileOps& ops = system_file_ops());

}  // namespace quilmet::core
