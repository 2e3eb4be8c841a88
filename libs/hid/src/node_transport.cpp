/*
 * Reads and writes reports on one opened node through a state block shared by the transport and
 * its running operations. Reads and writes each queue on a lock of their own, so a read waiting
 * for input does not hold up writes. Only writes consult the I/O gate. Either direction can find
 * the node gone, which clears the connected flag for good.
 */
#include "quilmet/hid/node_transport.hpp"

#include "quilmet/hid/backend.hpp"
#include "quilmet/runtime/async_poll.hpp"
#include "quilmet/runtime/fifo_lock.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::hid {

struct NodeTransport::Shared {
    Shared(std::string n, korvane::DeviceReader r, korvane::DeviceWriter w)
        : name(std::move(n)), reader(std::move(r)), writer(std::move(w)) {}

    void mark_disconnected() {
        // exchange returns the old value, so the loss is logged once even when a read and a write
        // both run into it.
        if (connected.exchange(false, std::memory_order_acq_rel)) {
            log::debug(kTransportTarget, "HID channel disconnected", {{"name", name}});
        }
    }

    std::string name;
    korvane::DeviceReader reader;
    korvane::DeviceWriter writer;
    std::shared_ptr<runtime::FifoLock> read_lock = std::make_shared<runtime::FifoLock>();
    std::shared_ptr<runtime::FifoLock> write_lock = std::make_shared<runtime::FifoLock>();
    std::atomic<bool> connected{true};
};

NodeTransport::NodeTransport(std::string name, std::uint16_t vendor_id, std::uint16_t product_id,
                             runtime::DeviceIoGateReceiver gate, korvane::DeviceReader reader,
                             korvane::DeviceWriter writer, bool long_only)
    : name_(std::move(name)),
      vendor_id_(vendor_id),
      product_id_(product_id),
      gate_(std::move(gate)),
      long_only_(long_only),
      shared_(std::make_shared<Shared>(name_, std::move(reader), std::move(writer))) {}

NodeTransport::~NodeTransport() = default;

bool NodeTransport::is_connected() const { return shared_->connected.load(std::memory_order_acquire); }

// Long reports are always accepted; a long_only_ node gives {false, true}.
ReportSupport NodeTransport::supported_reports() const { return ReportSupport{!long_only_, true}; }

// The operations hold their own references, so they may outlive the transport object.
asio::awaitable<TransportResult<std::size_t>> NodeTransport::write_report(std::span<const std::uint8_t> report) {
    auto shared = shared_;
    auto gate = gate_;
    if (!runtime::device_io_resumed_now(gate)) co_return err(IoSuspended{});
    auto guard = co_await shared->write_lock->lock_unless_cancelled();
    if (!guard) co_return err(TransportIoError::Cancelled{});
    // The wait for the lock can outlast the first check, so the gate is asked again before
    // anything reaches the device.
    if (!runtime::device_io_resumed_now(gate)) co_return err(IoSuspended{});
    auto written = co_await korvane::write_hid_report(shared->writer, report);
    // An empty result means the wait was cancelled; an error from the device sits inside a present
    // one.
    if (!written) co_return err(TransportIoError::Cancelled{});
    if (written->is_err()) {
        auto error = std::move(*written).error();
        // Other errors are passed on with the connected flag untouched.
        if (error.is<korvane::TransportError::Disconnected>()) shared->mark_disconnected();
        co_return err(std::move(error));
    }
    co_return report.size();
}

asio::awaitable<TransportResult<std::size_t>> NodeTransport::read_report(std::span<std::uint8_t> buffer) {
    auto shared = shared_;
    auto guard = co_await shared->read_lock->lock_unless_cancelled();
    if (!guard) co_return err(TransportIoError::Cancelled{});
    auto read = co_await korvane::read_hid_report(shared->reader, buffer);
    if (!read) co_return err(TransportIoError::Cancelled{});
    if (read->is_ok()) co_return read->value();
    auto error = std::move(*read).error();
    // Only a lost node parks the read; other errors return at once.
    if (!error.is<korvane::TransportError::Disconnected>()) co_return err(std::move(error));
    // Freed before the endless wait, or a later read would queue behind this one until it is
    // cancelled.
    guard->release();
    shared->mark_disconnected();
    // The node is gone: this read never completes; the reader ends it by cancelling.
    co_await runtime::pending_until_cancelled();
    co_return err(TransportIoError::Cancelled{});
}

asio::awaitable<TransportResult<std::vector<std::uint8_t>>> NodeTransport::get_report_descriptor() {
    co_return err(korvane::TransportError::message(std::string(kReportDescriptorUnsupportedText)));
}

}  // namespace quilmet::hid
