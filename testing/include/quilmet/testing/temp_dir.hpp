/*
 * Creates a uniquely named directory on construction and deletes the whole tree on destruction,
 * first giving the owner access to its subdirectories so that protected ones can still be emptied.
 */
#pragma once
// A fresh directory per test (under the test process's temporary directory), removed with
// everything in it afterwards.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quilmet::testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "quilmet-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        // mkdtemp replaces the six X characters inside the buffer itself, so the real name can be
        // taken from `pattern` only after it succeeds.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Runs before increment() descends into the directory. Links are left out because
            // is_directory() and permissions() follow them, which would change a target outside
            // the tree.
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
            }
        }
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quilmet::testing
