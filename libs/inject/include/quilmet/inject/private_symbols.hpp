#pragma once
// Functions of system and private frameworks looked up by name at run time. Each framework is opened
// once per process; a failed open is never retried. Looked-up functions are not cached.

#include <mutex>
#include <optional>

#include "quilmet/platform/private_calls.hpp"

namespace quilmet::inject {

inline constexpr const char* APPLICATION_SERVICES_FRAMEWORK =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
inline constexpr const char* SKYLIGHT_FRAMEWORK = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

// Filled at most once with the framework's handle, or with none when the open failed. Concurrent
// first callers wait for the one filling it.
class FrameworkCell {
public:
    platform::LibraryHandle get_or_open(const char* path);
    // Empties the cell, so that a test starts from a process that never opened the framework.
    void reset_for_tests();

private:
    std::mutex mutex_;
    std::optional<platform::LibraryHandle> handle_;
};

FrameworkCell& application_services_cell();
FrameworkCell& skylight_cell();

// The function's address, or nullptr (after a warning) when the framework or the symbol is missing.
void* load_private_symbol(const char* path, FrameworkCell& cell, const char* name);

template <class Fn>
Fn load_private_function(const char* path, FrameworkCell& cell, const char* name) {
    return reinterpret_cast<Fn>(load_private_symbol(path, cell, name));
}

}  // namespace quilmet::inject
