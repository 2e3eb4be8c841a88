#pragma once
// The pointer context watcher: reads what lies under the mouse pointer every 50 ms and publishes it
// on a watch value only when it changed, so waiting receivers are not woken by the polling. It ends
// when no receiver is left.

#include <functional>

#include "quilmet/inject/foreground.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::watchers {

struct PointerWatcherDeps {
    const runtime::Clock* clock = &runtime::real_clock();
    std::function<inject::PointerContext()> read = inject::window_owner_under_cursor;
};

// Stores `read` and advances the version only when it differs from the held value.
bool publish_pointer_context(runtime::WatchSender<inject::PointerContext>& sender, inject::PointerContext read);

void run_pointer_context_watcher(runtime::WatchSender<inject::PointerContext> sender, PointerWatcherDeps deps = {});

}  // namespace quilmet::agent_core::watchers
