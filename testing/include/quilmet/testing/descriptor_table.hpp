#pragma once
// Running out of descriptors, for a test's child process: the change is process-wide and not
// undone.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace quilmet::testing {

// Lowers the soft descriptor limit to `soft_limit` and takes every descriptor left under it; the
// descriptors held, for the caller to close (none when even the first could not be had).
inline std::vector<int> fill_descriptor_table(rlim_t soft_limit = 64) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft_limit;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::dup(fd)) held.push_back(fd);
    return held;
}

}  // namespace quilmet::testing
