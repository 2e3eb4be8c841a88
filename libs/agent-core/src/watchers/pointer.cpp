/*
 * Reads the pointer context every 50 ms and publishes it to a watch channel when it differs from
 * the value held, until no receiver is left.
 */
#include "quilmet/agent-core/watchers/pointer.hpp"

#include <chrono>
#include <utility>

namespace quilmet::agent_core::watchers {

using namespace std::chrono_literals;

namespace {
constexpr runtime::Duration kPollPeriod = 50ms;
}  // namespace

// Comparing inside the callback keeps check and replacement one step; returning false reports an
// equal read as no change.
bool publish_pointer_context(runtime::WatchSender<inject::PointerContext>& sender, inject::PointerContext read) {
    return sender.send_if_modified([&](inject::PointerContext& held) {
        if (held == read) return false;
        held = std::move(read);
        return true;
    });
}

void run_pointer_context_watcher(runtime::WatchSender<inject::PointerContext> sender, PointerWatcherDeps deps) {
    // Returning drops the sender, which closes the watch for any receiver still waiting.
    while (sender.receiver_count() != 0) {
        publish_pointer_context(sender, deps.read());
        // The loss of the last receiver is noticed only after this sleep, so up to 50 ms late.
        deps.clock->sleep_for(kPollPeriod);
    }
}

}  // namespace quilmet::agent_core::watchers
