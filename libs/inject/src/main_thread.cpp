/*
 * Tells whether the caller is on the main thread and queues work there through the installed
 * Dispatch.
 */
#include "quilmet/inject/main_thread.hpp"

#include "quilmet/platform/dispatch.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::inject::detail {

bool on_main_thread() {
    auto dispatch = platform::Installed<platform::Dispatch>::get();
    return dispatch && dispatch->is_main_thread();
}

// True means the work was queued, not that it has run; false means there was no queue and it was
// dropped.
bool submit_to_main_queue(std::function<void()> work) {
    auto dispatch = platform::Installed<platform::Dispatch>::get();
    auto queue = dispatch ? dispatch->main_queue() : nullptr;
    if (!queue) return false;
    queue->async(std::move(work));
    return true;
}

void warn_no_answer(std::string_view label) {
    log::warn("quilmet_inject::inject::macos::main_thread", "main thread did not answer in time", {{"what", label}});
}

}  // namespace quilmet::inject::detail
