/*
 * Opens a node for plain report writing, without HID++ or recording. open_native_device checks the
 * I/O gate, finds the node, opens it and checks the gate again, then passes the writer to a
 * PlainNativeTransport, whose writes check the gate once more.
 */
#include "quilmet/hid_open/native.hpp"

#include "quilmet/hid/transport.hpp"

namespace quilmet::hid {

namespace {
NodeIoError io_suspended() { return NodeIoError::backend(std::string(kIoSuspendedText)); }
}  // namespace

Result<PlainNativeTransport, NodeIoError> open_native_device(HidBackend& backend, const HidNodeInfo& node) {
    if (!runtime::device_io_resumed_now(backend.gate())) return err(io_suspended());
    auto record = backend.find_node(node);
    if (!record) return err(NodeIoError(NodeIoError::Disconnected{}));
    auto opened = korvane::open_hid_device_by_id(record->manager, record->registry_entry_id);
    if (!opened) return err(transport_error_to_node_io_error(opened.error()));
    // Suspended while the interface was being opened: the handles go with this scope.
    if (!runtime::device_io_resumed_now(backend.gate())) return err(io_suspended());
    // Only the writer is kept; the reader is moved into an inner scope and destroyed there, before
    // the transport is built.
    auto handles = std::move(*opened);
    { auto reader = std::move(handles.reader); }
    return PlainNativeTransport(backend.gate(), std::move(handles.writer));
}

asio::awaitable<Result<void, NodeIoError>> PlainNativeTransport::write_raw_report(
    std::span<const std::uint8_t> report) {
    // The write holds its own handles, so it may outlive the transport object.
    auto gate = gate_;
    auto writer = writer_;
    if (!runtime::device_io_resumed_now(gate)) co_return err(io_suspended());
    auto written = co_await korvane::write_hid_report(writer, report);
    // Two layers of failure: an empty outer result means the write was cancelled, an inner error
    // that the device write itself failed.
    if (!written) co_return err(NodeIoError::backend(std::string(kOperationCancelledText)));
    if (written->is_err()) co_return err(transport_error_to_node_io_error(written->error()));
    co_return ok;
}

}  // namespace quilmet::hid
