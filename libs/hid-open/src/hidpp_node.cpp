/*
 * Opens a HID++ channel on one enumerated node and, when the backend has a recorder, records how
 * the open ended. open_hidpp_node registers a producer, checks that device I/O is not suspended,
 * looks the node up and hands over to open_hidpp_channel, which opens the device, wraps its
 * handles in a transport, builds the channel and leases it a software id. The result has three
 * shapes: an error, an empty optional for a node without HID++, or a channel. Handles taken along
 * the way belong to locals, so an early return releases them.
 */
#include "quilmet/hid_open/hidpp_node.hpp"

#include <fmt/format.h>

#include "quilmet/hid/node_transport.hpp"
#include "quilmet/hid_open/recording.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::hid {

namespace {

NodeIoError io_suspended() { return NodeIoError::backend(std::string(kIoSuspendedText)); }

// Records the open's result once; an open that goes away without one records Cancelled.
class HidppOpenRecord {
public:
    explicit HidppOpenRecord(std::shared_ptr<RecordingChannelObserver> observer) : observer_(std::move(observer)) {}
    HidppOpenRecord(const HidppOpenRecord&) = delete;
    HidppOpenRecord& operator=(const HidppOpenRecord&) = delete;
    ~HidppOpenRecord() {
        if (observer_ && !recorded_) record(HidppOpenOutcome::Cancelled{});
    }

    void record(HidppOpenOutcome outcome) {
        // Set even without an observer, so the destructor does not submit a second outcome.
        recorded_ = true;
        if (observer_) observer_->recorder().submit(observer_->producer(), HidppOpenResult{std::move(outcome)});
    }
    // Maps the three shapes of an open result to an outcome: an error becomes Failed with its
    // text, an empty optional OpenedWithoutChannel, and a channel OpenedChannel with its report
    // support.
    void record(const HidppNodeOpen& result) {
        if (!result) {
            record(HidppOpenOutcome::Failed{outcome_text(result.error())});
        } else if (!*result) {
            record(HidppOpenOutcome::OpenedWithoutChannel{});
        } else {
            const auto& channel = **result;
            record(HidppOpenOutcome::OpenedChannel{channel->supports_short_reports(), channel->supports_long_reports()});
        }
    }

private:
    std::shared_ptr<RecordingChannelObserver> observer_;
    bool recorded_ = false;
};

}  // namespace

// Adds the Input Monitoring status to Backend errors only, as in "Failed to open device:
// <diagnosis>"; other kinds come back unchanged and the access check is not made for them. A
// status other than Granted, Unknown included, reads as not granted.
NodeIoError diagnose_device_open_failure(platform::Hid& hid, const korvane::TransportError& error) {
    auto converted = transport_error_to_node_io_error(error);
    const auto* backend = converted.get_if<NodeIoError::Backend>();
    if (backend == nullptr) return converted;
    const auto diagnosis = hid.check_input_monitoring_access() == platform::AccessStatus::Granted
                               ? kInputMonitoringGrantedText
                               : kInputMonitoringNotGrantedText;
    return NodeIoError::backend(fmt::format("{}: {}", backend->text, diagnosis));
}

asio::awaitable<HidppNodeOpen> open_hidpp_node(std::shared_ptr<HidBackend> backend, HidNodeInfo node) {
    // The observer is the producer's holder: the close is recorded when the channel (or, with no
    // channel, this open) lets go of it, after the result below.
    std::shared_ptr<RecordingChannelObserver> observer;
    if (const auto& recorder = backend->recorder()) {
        auto producer = recorder->register_producer(HidppOpenRequested{node});
        if (!producer) co_return err(NodeIoError::backend(display_text(producer.error())));
        observer = std::make_shared<RecordingChannelObserver>(recorder, *producer);
    }
    // Declared after observer and so destroyed before it: if the coroutine is dropped while
    // suspended, Cancelled is submitted ahead of the close.
    HidppOpenRecord record(observer);
    auto finish = [&record](HidppNodeOpen result) {
        record.record(result);
        return result;
    };

    if (!runtime::device_io_resumed_now(backend->gate())) co_return finish(err(io_suspended()));
    auto found = backend->find_node(node);
    if (!found) co_return finish(err(NodeIoError(NodeIoError::Disconnected{})));
    // The observer is copied, not moved. This frame keeps its own reference, so a channel that
    // dies inside the call cannot trigger the close before finish has recorded the result.
    auto open = open_hidpp_channel(backend->gate(), observer, std::move(found), backend->software_id_leases());
    auto result = co_await std::move(open);
    co_return finish(std::move(result));
}

asio::awaitable<HidppNodeOpen> open_hidpp_channel(runtime::DeviceIoGateReceiver gate,
                                                  std::shared_ptr<hidpp::ChannelObserver> observer,
                                                  std::shared_ptr<HidNodeRecord> record,
                                                  std::shared_ptr<SoftwareIdLeaseTable> leases,
                                                  RawChannelOpener open_raw_channel) {
    if (!runtime::device_io_resumed_now(gate)) co_return err(io_suspended());
    // record must not be null; open_hidpp_node answers Disconnected before it gets here with an
    // empty one.
    const HidNodeRecord copy = *record;
    auto opened = korvane::open_hid_device_by_id(copy.manager, copy.registry_entry_id);
    if (!opened) co_return err(diagnose_device_open_failure(copy.manager->hid(), opened.error()));
    // Suspended while the device was being opened: its handles go with this scope.
    if (!runtime::device_io_resumed_now(gate)) co_return err(io_suspended());

    auto handles = std::move(*opened);
    auto transport = std::make_shared<NodeTransport>(copy.name, copy.vendor_id, copy.product_id, gate,
                                                     std::move(handles.reader), std::move(handles.writer),
                                                     is_long_only_node(copy.usage_page, copy.usage_id));
    // An empty open_raw_channel selects the real opener; a callable takes its place, which lets a
    // caller force a refusal.
    auto channel = open_raw_channel ? open_raw_channel(std::move(transport), std::move(observer))
                                    : hidpp::open_hidpp_raw_channel(std::move(transport), std::move(observer));
    if (!channel) {
        // The system refused the channel what it needs (descriptors, a thread): a failed open,
        // which the caller retries, not a node without HID++.
        if (const auto* refused = channel.error().transport_error()) {
            co_return err(NodeIoError::backend(display_text(*refused)));
        }
        log::debug(kTransportTarget, "not a HID++ channel",
                   {{"name", copy.name}, {"error", fmt::format("{:?}", channel.error())}});
        co_return std::optional<std::shared_ptr<hidpp::HidppChannel>>();
    }
    // Leased only once a channel exists, so a node without HID++ uses up no id. The key is the
    // registry entry, which makes the interfaces of one device draw from the same ids.
    auto lease = leases->lease(korvane::debug_text(copy.registry_entry_id));
    if (!lease) co_return err(NodeIoError::backend(std::string(kAllSoftwareIdsLeasedText)));  // closes the channel
    // Read before the call below, because that call moves lease away and the order in which
    // arguments are evaluated is not fixed.
    const std::uint8_t id = lease->software_id();
    (*channel)->software_id().install_leased(id, std::shared_ptr<SoftwareIdLease>(std::move(lease)));
    log::debug(kTransportTarget, "opened HID++ channel",
               {{"name", copy.name}, {"vid", fmt::format("{:04x}", copy.vendor_id)}});
    co_return std::optional<std::shared_ptr<hidpp::HidppChannel>>(std::move(*channel));
}

}  // namespace quilmet::hid
