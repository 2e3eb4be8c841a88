/*
 * Opens private macOS frameworks on first use and resolves symbols from them by name. A cell holds
 * one framework handle behind a mutex, and load_private_symbol gets the handle from the cell
 * before it looks the name up, so a cell must be paired with the same path throughout.
 */
#include "quilmet/inject/private_symbols.hpp"

#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::inject {
namespace {

constexpr std::string_view kTarget = "quilmet_inject::inject::macos::app_services";

}  // namespace

// Only the first call uses path. Its result is kept even when it is 0, so a failed open is not
// tried again.
platform::LibraryHandle FrameworkCell::get_or_open(const char* path) {
    std::lock_guard lock(mutex_);
    if (!handle_) {
        auto calls = platform::Installed<platform::PrivateCalls>::get();
        handle_ = calls ? calls->dl_open(path, platform::kRtldLazy) : 0;
    }
    return *handle_;
}

void FrameworkCell::reset_for_tests() {
    std::lock_guard lock(mutex_);
    handle_.reset();
}

FrameworkCell& application_services_cell() {
    static FrameworkCell cell;
    return cell;
}

FrameworkCell& skylight_cell() {
    static FrameworkCell cell;
    return cell;
}

void* load_private_symbol(const char* path, FrameworkCell& cell, const char* name) {
    const auto handle = cell.get_or_open(path);
    if (handle == 0) {
        log::warn(kTarget, "private macOS framework unavailable", {{"framework", std::string_view(path)}});
        return nullptr;
    }
    auto calls = platform::Installed<platform::PrivateCalls>::get();
    void* symbol = calls ? calls->dl_sym(handle, name) : nullptr;
    if (symbol == nullptr) {
        log::warn(kTarget, "private macOS symbol unavailable",
                  {{"framework", std::string_view(path)}, {"symbol", std::string_view(name)}});
    }
    return symbol;
}

}  // namespace quilmet::inject
