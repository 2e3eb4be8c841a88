#include "quilmet/hidpp/reader.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <array>

#include "quilmet/runtime/log.hpp"
#include "trace.hpp"

namespace quilmet::hidpp {

namespace {
constexpr std::string_view kTarget = "hidpp::channel";
}

void handle_input_report(const ReaderParts& parts, std::span<const std::uint8_t> report) {
    const std::size_t n = report.size();
    auto message = HidppMessage::from_report(report);
    if (!message) {
        const bool foreign = n > 0 && report[0] != kShortReportId && report[0] != kLongReportId;
        if (parts.observer) {
            notify_channel_observers(*parts.observer,
                                     ChannelObservation::of_report(
                                         foreign ? ObservationKind::Foreign : ObservationKind::Malformed, report));
        }
        QUILMET_HIDPP_TRACE(kTarget, "report not HID++ — dropped", {{"len", n}, {"foreign", foreign}});
        return;
    }

    DispatchResult d = dispatch_reply(*parts.pending, *message, parts.clock->now());

    if (parts.observer) {
        notify_channel_observers(*parts.observer,
                                 ChannelObservation::of_report(ObservationKind::Received, report, d.completed));
    }
    if (log::enabled(log::Level::Trace, kTarget)) {
        auto shown = report.first(std::min<std::size_t>(n, 16));
        log::write(log::Level::Trace, kTarget, "raw report received",
                   {{"len", n},
                    {"matched", d.completed.has_value()},
                    {"stale", d.stale},
                    {"pending_count", d.pending_count},
                    {"payload", fmt::format("[{:02x}]", fmt::join(shown, ", "))}});
    }

    const bool matched = d.completed.has_value();
    for (const auto& listener : parts.listeners->snapshot()) listener->on_report(*message, matched);
}

asio::awaitable<void> run_hidpp_reader(ReaderParts parts, StopReceiver stop) {
    using namespace asio::experimental::awaitable_operators;
    std::array<std::uint8_t, kLongReportLen> buffer{};
    while (true) {
        auto next = co_await (parts.transport->read_report(buffer) || stop.wait());
        if (next.index() == 1) co_return;
        auto& read = std::get<0>(next);
        if (!read) {
            QUILMET_HIDPP_TRACE(kTarget, "read_report error", {{"error", fmt::format("{:?}", read.error())}});
            if (!parts.transport->is_connected()) {
                co_await stop.wait();
                co_return;
            }
            continue;
        }
        handle_input_report(parts, std::span<const std::uint8_t>(buffer.data(), std::min(*read, buffer.size())));
    }
}

}  // namespace quilmet::hidpp
