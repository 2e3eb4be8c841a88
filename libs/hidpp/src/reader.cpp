#include "quilmet/hidpp/reader.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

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
            notify_channel_observers(
                *parts.observer,
                ChannelObservation::of_report(foreign ? ObservationKind::Foreign : ObservationKind::Malformed,
                                              report));
        }
        QUILMET_HIDPP_TRACE(kTarget, "report not HID++ — dropped", {{"len", n}, {"foreign", foreign}});
        return;
    }

    DispatchResult d = dispatch_reply(*parts.pending, *message, parts.clock->now());

    if (parts.observer) {
        notify_channel_observers(
            *parts.observer, ChannelObservation::of_report(ObservationKind::Received, report, d.completed));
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

namespace {

// Reads until cancelled (the stop signal) or the node is gone.
asio::awaitable<void> read_reports(ReaderParts parts) {
    std::array<std::uint8_t, kLongReportLen> buffer{};
    while (true) {
        auto read = co_await parts.transport->read_report(buffer);
        // Stopped: nothing more may be awaited here.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
        if (!read) {
            QUILMET_HIDPP_TRACE(kTarget, "read_report error", {{"error", fmt::format("{:?}", read.error())}});
            if (!parts.transport->is_connected()) co_return;
            continue;
        }
        handle_input_report(parts,
                            std::span<const std::uint8_t>(buffer.data(), std::min(*read, buffer.size())));
    }
}

}  // namespace

asio::awaitable<void> run_hidpp_reader(ReaderParts parts, StopReceiver stop) {
    // One read loop for the channel's life, cancelled through this signal when the stop signal
    // fires: no race of each read against the stop signal, which would cost a spawn per report.
    auto stopping = std::make_shared<asio::cancellation_signal>();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [](std::shared_ptr<asio::cancellation_signal> signal, StopReceiver stop) -> asio::awaitable<void> {
            co_await stop.wait();
            signal->emit(asio::cancellation_type::terminal);
        }(stopping, std::move(stop)),
        asio::detached);
    // A gone node ends the loop; the stop waiter keeps the reader's context running until the
    // stop signal fires.
    co_await asio::co_spawn(executor, read_reports(std::move(parts)),
                            asio::bind_cancellation_slot(stopping->slot(), asio::use_awaitable));
}

}  // namespace quilmet::hidpp
