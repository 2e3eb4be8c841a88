/*
 * Describes channel traffic and request outcomes to an observer, and ends the process on internal
 * errors. The factories fill plain records, and notify_channel_observers delivers them without
 * letting an observer's exception reach the caller.
 */
#include "quilmet/hidpp/observation.hpp"

#include <algorithm>

#include "quilmet/hidpp/sync.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::hidpp {

void fatal_internal_error(std::string_view what, runtime::SourceLocation where) {
    // The hook has to run first, as nothing can be reported after abort.
    runtime::run_panic_hook(
        runtime::PanicInfo{runtime::PanicLocation{where.file, where.line, where.column}, std::string(what)});
    std::abort();
}

ChannelObservation ChannelObservation::of_report(ObservationKind kind, std::span<const std::uint8_t> bytes,
                                                 std::optional<std::uint64_t> request) {
    ChannelObservation o;
    o.kind = kind;
    std::copy_n(bytes.begin(), std::min(bytes.size(), o.report.size()), o.report.begin());
    // Keeps the full length even when the copy above was cut to the buffer, so len can exceed the
    // number of stored bytes.
    o.len = bytes.size();
    o.request = request;
    return o;
}

ChannelObservation ChannelObservation::of_request(std::uint64_t request_id, RequestOutcomeCode outcome) {
    ChannelObservation o;
    o.kind = ObservationKind::Request;
    o.request = request_id;
    o.outcome = outcome;
    return o;
}

void notify_channel_observers(ChannelObserver& observer, const ChannelObservation& observation) {
    ChannelObservation copy = observation;
    try {
        observer.observe(copy);
    } catch (...) {
        log::trace("hidpp::channel::observation", "channel observer panicked — observation ignored");
    }
}

// Needs a non-null observer, since the pointer is dereferenced directly.
void notify_request_dropped(const std::shared_ptr<ChannelObserver>& observer, std::uint64_t request_id) {
    notify_channel_observers(observer, ChannelObservation::of_request(request_id, RequestOutcomeCode::Dropped));
}

}  // namespace quilmet::hidpp
