/*
 * Opens a HID++ channel over a transport, sends messages and raw reports through it, and shuts it
 * down. Opening fills in the channel and starts one thread that runs the reader on its own
 * context; both sides share the transport, the pending table, the listeners and the observer.
 * Closing sends the stop signal, joins the thread, and then looks at the fault slot the thread may
 * have filled. Sends are coroutines that tell the observer first and write second; no reply is
 * awaited here.
 */
#include "quilmet/hidpp/channel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>
#include <vector>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/hidpp/reader.hpp"
#include "quilmet/runtime/io_context.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::hidpp {

// --- clock ---

asio::awaitable<bool> sleep_until(const runtime::Clock& clock, TimePoint deadline) {
    // as_tuple turns a failed or cancelled wait into an error code instead of an exception, so the
    // result is true when the deadline came and false when the wait was cut short.
    auto [ec] = co_await clock.async_sleep_until(deadline, asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// --- software id ---

void SoftwareIdSetting::set_fixed(std::uint8_t id) {
    // The id is stored before the mode, so a thread that acquires the new mode also sees the id
    // that belongs to it. The other two setters keep the same order.
    id_.store(id, std::memory_order_release);
    mode_.store(static_cast<std::uint8_t>(SoftwareIdMode::Fixed), std::memory_order_release);
}

void SoftwareIdSetting::set_rotating(std::uint8_t first_id) {
    id_.store(first_id, std::memory_order_release);
    mode_.store(static_cast<std::uint8_t>(SoftwareIdMode::Rotating), std::memory_order_release);
}

void SoftwareIdSetting::install_leased(std::uint8_t id, Lease lease) {
    // The lease moves in before the mode says Leased, and this object then holds it; neither
    // set_fixed nor set_rotating lets go of it.
    lease_ = std::move(lease);
    id_.store(id, std::memory_order_release);
    mode_.store(static_cast<std::uint8_t>(SoftwareIdMode::Leased), std::memory_order_release);
}

std::uint8_t SoftwareIdSetting::take() {
    if (mode() != SoftwareIdMode::Rotating) return current();
    std::uint8_t id = id_.load(std::memory_order_acquire);
    while (true) {
        // Starting from 14, callers get 14, 15, 1, 2: the step wraps to 1, since software id 0
        // marks a device's own events. A lost exchange reloads `id`, so two concurrent callers do
        // not claim the same step.
        std::uint8_t next = id >= 15 ? 1 : static_cast<std::uint8_t>(id + 1);
        if (id_.compare_exchange_weak(id, next, std::memory_order_acq_rel)) return id;
    }
}

// --- open and close ---

bool is_receiver_node(const HidppChannel& channel) {
    return channel.vendor_id() == core::hid::LOGITECH_VENDOR_ID &&
           core::hid::find_known_receiver(channel.product_id()) != nullptr;
}

Result<std::shared_ptr<HidppChannel>, HidppError> open_hidpp_raw_channel(std::shared_ptr<hid::HidTransport> transport,
                                                                         std::shared_ptr<ChannelObserver> observer,
                                                                         const runtime::Clock* clock) {
    const hid::ReportSupport support = transport->supported_reports();
    if (!support.short_reports && !support.long_reports) return err(HidppError(HidppError::HidppNotSupported{}));

    std::shared_ptr<HidppChannel> channel(new HidppChannel());
    channel->clock_ = clock != nullptr ? clock : &runtime::real_clock();
    channel->pending_table_ = std::make_shared<PendingTable>();
    channel->listeners_ = std::make_shared<ListenerRegistry>();
    channel->observer_ = std::move(observer);
    channel->supports_short_reports_ = support.short_reports;
    channel->supports_long_reports_ = support.long_reports;
    channel->vendor_id_ = transport->vendor_id();
    channel->product_id_ = transport->product_id();
    // Moved last, because the vendor and product ids above are still read through `transport`.
    channel->transport_ = std::move(transport);

    // The reader runs its own single-threaded context; the stop signal lives on it. Without the
    // descriptors for the context's driver the open fails here, and nothing has started.
    auto made = runtime::new_io_context();
    if (!made) {
        return err(HidppError::implementation(
            hid::TransportIoError(korvane::TransportError::message("reader run time: " + made.error()))));
    }
    auto context = std::move(made).value();
    auto [stop_tx, stop_rx] = detail::make_oneshot<void>();
    ReaderParts parts{channel->transport_, channel->pending_table_, channel->listeners_, channel->observer_,
                      channel->clock_};
    // Shared by the channel and the thread. The thread writes it while running and the closer
    // reads it after the join, so it needs no lock.
    auto fault = std::make_shared<std::exception_ptr>();
    try {
        // The thread gets the parts and not the channel itself. A shared_ptr to the channel held
        // here would keep it alive, and its destructor, which sends the stop signal, would not
        // run.
        channel->reader_thread_ = std::thread([context = std::move(context), parts = std::move(parts),
                                               stop = std::move(stop_rx), fault]() mutable {
            try {
                asio::co_spawn(*context, run_hidpp_reader(std::move(parts), std::move(stop)),
                               [fault](std::exception_ptr e) {
                                   if (e) *fault = e;
                               });
                context->run();
            } catch (...) {
                *fault = std::current_exception();
            }
        });
    } catch (const std::system_error& e) {
        // The thread could not be started: nothing runs, the state goes with this scope.
        return err(HidppError::implementation(
            hid::TransportIoError(korvane::TransportError::message(std::string("reader thread: ") + e.what()))));
    }
    channel->reader_fault_ = std::move(fault);
    channel->stop_sender_ = std::move(stop_tx);
    return channel;
}

void close_hidpp_channel(HidppChannel& channel) {
    channel.stop_sender_.send();
    // Also the way out for a channel whose open failed before its thread started, and for a second
    // close after the join.
    if (!channel.reader_thread_.joinable()) return;
    if (channel.reader_thread_.get_id() == std::this_thread::get_id()) {
        // A join here would wait for itself: something on the reader thread held the channel.
        fatal_internal_error("HID++ channel released on its own reader thread");
    }
    try {
        channel.reader_thread_.join();
    } catch (const std::system_error& e) {
        fatal_internal_error(std::string("HID++ reader thread join failed: ") + e.what());
    }
    // An exception that escaped the reader surfaces here, at close, and ends the process.
    if (channel.reader_fault_ && *channel.reader_fault_) {
        fatal_internal_error("HID++ reader thread failed: " + runtime::describe_exception(*channel.reader_fault_));
    }
}

HidppChannel::~HidppChannel() { close_hidpp_channel(*this); }

// --- send path ---

Result<HidppMessage, HidppError> fit_to_channel(const HidppChannel& channel, const HidppMessage& message) {
    if (message.is_long()) {
        if (channel.supports_long_reports()) return message;
        return err(HidppError(HidppError::MessageTypeNotSupported{}));
    }
    if (channel.supports_short_reports()) return message;
    // A short message can travel in a long report, but a long one is not cut down to a short one.
    if (channel.supports_long_reports()) return message.widened();
    return err(HidppError(HidppError::MessageTypeNotSupported{}));
}

asio::awaitable<Result<void, HidppError>> send_hidpp_message(std::optional<std::uint64_t> request_id,
                                                             const HidppChannel& channel, HidppMessage message) {
    // The framed report lives in this frame for as long as the write is pending.
    const FramedReport report = message.frame();
    if (channel.observer()) {
        // Told before the write, so a report counts as Sent even if the write then fails.
        notify_channel_observers(*channel.observer(),
                                 ChannelObservation::of_report(ObservationKind::Sent, report.span(), request_id));
    }
    auto written = co_await channel.transport()->write_report(report.span());
    if (!written) co_return err(HidppError::implementation(std::move(written).error()));
    co_return ok;
}

asio::awaitable<Result<void, HidppError>> send(const HidppChannel& channel, HidppMessage message) {
    auto fitted = fit_to_channel(channel, message);
    if (!fitted) co_return err(std::move(fitted).error());
    co_return co_await send_hidpp_message(std::nullopt, channel, std::move(fitted).value());
}

asio::awaitable<Result<std::size_t, HidppError>> write_raw(const HidppChannel& channel,
                                                           std::span<const std::uint8_t> report) {
    using namespace asio::experimental::awaitable_operators;
    if (report.empty() || report.size() > 64) {
        co_return err(HidppError(HidppError::InvalidRawReportLength{report.size()}));
    }
    // The coroutine keeps its own copy, so the caller's buffer may go once this line has run. The
    // copy is made when the coroutine first runs, not when it is called, so the span must stay
    // valid until then.
    const std::vector<std::uint8_t> bytes(report.begin(), report.end());
    if (channel.observer()) {
        notify_channel_observers(*channel.observer(), ChannelObservation::of_report(ObservationKind::Sent, bytes));
    }
    auto& clock = channel.clock();
    auto deadline = clock.now() + kRawWriteTimeout;
    // The first to finish cancels the other. A write that fails does so through its Result, not by
    // throwing, so it still wins the race and its error is returned at once instead of after the
    // time-out.
    auto outcome = co_await (channel.transport()->write_report(bytes) || sleep_until(clock, deadline));
    if (outcome.index() == 1) co_return err(HidppError(HidppError::Timeout{}));
    auto& written = std::get<0>(outcome);
    if (!written) co_return err(HidppError::implementation(std::move(written).error()));
    co_return *written;
}

}  // namespace quilmet::hidpp
