#pragma once
// One open HID++ node: transport, optional observer, reader thread, pending-request table,
// listener registry, request and listener id counters, software-id setting.
//
// Shared as std::shared_ptr<HidppChannel>; the channel closes when the last reference goes:
// the reader is stopped and joined on the releasing thread, then the parts are released in the
// order transport, observer, software-id lease, pending table, listeners. The reader thread,
// the observer and the listeners never hold a channel reference (that would be a self-join).

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "quilmet/hid/transport.hpp"
#include "quilmet/hidpp/clock.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/listeners.hpp"
#include "quilmet/hidpp/message.hpp"
#include "quilmet/hidpp/observation.hpp"
#include "quilmet/hidpp/pending.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hidpp {

enum class SoftwareIdMode : std::uint8_t { Fixed = 0, Rotating = 1, Leased = 2 };

// The software id put into HID++ 2.0 requests. Written by the opener before the channel is
// shared; read by every request.
class SoftwareIdSetting {
public:
    // The lease guard of a leased id: releasing it gives the id back to other channels.
    using Lease = std::shared_ptr<void>;

    void set_fixed(std::uint8_t id);
    void set_rotating(std::uint8_t first_id);
    void install_leased(std::uint8_t id, Lease lease);

    SoftwareIdMode mode() const { return static_cast<SoftwareIdMode>(mode_.load(std::memory_order_acquire)); }
    // The stored byte: the fixed or leased id, or the next rotating id.
    std::uint8_t current() const { return id_.load(std::memory_order_acquire); }
    // The id for one request: the stored id, or in rotating mode the stored one, advancing it
    // atomically (1..15, after 15 comes 1).
    std::uint8_t take();

private:
    std::atomic<std::uint8_t> mode_{static_cast<std::uint8_t>(SoftwareIdMode::Fixed)};
    std::atomic<std::uint8_t> id_{1};
    Lease lease_;
};

class HidppChannel;

// Stops the reader: a value or the sender's release both end it.
using StopSender = detail::OneShotSender<void>;
using StopReceiver = detail::OneShotReceiver<void>;

class HidppChannel {
public:
    ~HidppChannel();
    HidppChannel(const HidppChannel&) = delete;
    HidppChannel& operator=(const HidppChannel&) = delete;

    const std::shared_ptr<hid::HidTransport>& transport() const { return transport_; }
    const std::shared_ptr<ChannelObserver>& observer() const { return observer_; }
    const std::shared_ptr<PendingTable>& pending_table() const { return pending_table_; }
    const std::shared_ptr<ListenerRegistry>& listeners() const { return listeners_; }
    const runtime::Clock& clock() const { return *clock_; }

    bool supports_short_reports() const { return supports_short_reports_; }
    bool supports_long_reports() const { return supports_long_reports_; }
    std::uint16_t vendor_id() const { return vendor_id_; }
    std::uint16_t product_id() const { return product_id_; }

    SoftwareIdSetting& software_id() { return software_id_; }
    const SoftwareIdSetting& software_id() const { return software_id_; }

    std::atomic<std::uint64_t> next_request_id{1};
    std::atomic<std::uint32_t> next_listener_id{1};

private:
    friend Result<std::shared_ptr<HidppChannel>, HidppError> open_hidpp_raw_channel(
        std::shared_ptr<hid::HidTransport>, std::shared_ptr<ChannelObserver>, const runtime::Clock*);
    friend void close_hidpp_channel(HidppChannel& channel);
    HidppChannel() = default;

    // Members are destroyed in reverse order: the destructor closes first, then transport,
    // observer, software-id lease, pending table, listeners go, in that order.
    std::thread reader_thread_;
    std::shared_ptr<std::exception_ptr> reader_fault_;
    StopSender stop_sender_;
    const runtime::Clock* clock_ = nullptr;
    std::shared_ptr<ListenerRegistry> listeners_;
    std::shared_ptr<PendingTable> pending_table_;
    SoftwareIdSetting software_id_;
    std::shared_ptr<ChannelObserver> observer_;
    std::shared_ptr<hid::HidTransport> transport_;
    std::uint16_t vendor_id_ = 0;
    std::uint16_t product_id_ = 0;
    bool supports_short_reports_ = false;
    bool supports_long_reports_ = false;
};

// Builds the channel state and starts its reader thread. No I/O: the transport's report-support
// flags decide; neither flag gives HidppNotSupported with nothing created. Software id: fixed 1.
// `clock` (the real clock when null) must outlive the channel.
Result<std::shared_ptr<HidppChannel>, HidppError> open_hidpp_raw_channel(
    std::shared_ptr<hid::HidTransport> transport, std::shared_ptr<ChannelObserver> observer = nullptr,
    const runtime::Clock* clock = nullptr);

// Whether the node is one of the known Logitech receivers. Any other node is a device attached
// directly, whose answers to requests at 0xFF may come at index 0x00.
bool is_receiver_node(const HidppChannel& channel);

// Fires the stop signal and joins the reader; a second call does nothing. A reader that ended
// by a fault is fatal here. Never call it on the reader thread.
void close_hidpp_channel(HidppChannel& channel);

// --- send path ---

// The message in a form the channel can write: long needs long support; short goes out short,
// or widened to long (13 zero bytes) on a long-only node; otherwise MessageTypeNotSupported.
Result<HidppMessage, HidppError> fit_to_channel(const HidppChannel& channel, const HidppMessage& message);

// Shows the Sent observation first, then writes the framed report. A write error becomes
// Implementation; the byte count is ignored.
asio::awaitable<Result<void, HidppError>> send_hidpp_message(std::optional<std::uint64_t> request_id,
                                                             const HidppChannel& channel, HidppMessage message);

// Fit, then send with no request id: nothing registered, no reply awaited, nothing logged.
asio::awaitable<Result<void, HidppError>> send(const HidppChannel& channel, HidppMessage message);

// A whole raw report of 1..64 bytes (report id first). The write races a 5 s timer (Timeout);
// yields the byte count the transport reports.
asio::awaitable<Result<std::size_t, HidppError>> write_raw(const HidppChannel& channel,
                                                           std::span<const std::uint8_t> report);

inline constexpr Duration kRawWriteTimeout = std::chrono::seconds(5);

}  // namespace quilmet::hidpp
