/*
 * Opens a HID device by registry entry id and moves reports between it and coroutines. Input
 * reports arrive in callbacks on the manager's queue, wait in a bounded ring and go to a reader
 * that is woken through one waker. Output reports are sent from a global queue while the writer
 * waits for the result code. Reader and writer share one OpenedDevice, whose destructor cancels
 * the device and waits before it frees what the callbacks use.
 */
#include "quilmet/korvane/device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <future>

#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::korvane {

// ---------------------------------------------------------------- input

void InputReportContext::on_report(std::span<const std::uint8_t> report) {
    // Buffers travel from the spare ring to the report ring and back, so assign() can reuse their
    // capacity. A new vector is made only when no spare is left.
    auto buffer = spare_buffers.try_pop().value_or(std::vector<std::uint8_t>());
    buffer.assign(report.begin(), report.end());
    // With nobody reading, a full ring gives up its oldest report, and the displaced buffer goes
    // back to the spares.
    reports.push_displacing(std::move(buffer), [this](std::vector<std::uint8_t> displaced) {
        recycle(std::move(displaced));
    });
    reader_waker.wake();
}

void InputReportContext::on_removed() {
    // The release store pairs with the acquire load in poll_read_hid_report(): a reader that sees
    // the flag also sees the reports pushed before it.
    removed.store(true, std::memory_order_release);
    reader_waker.wake();
}

void InputReportContext::recycle(std::vector<std::uint8_t> buffer) {
    buffer.clear();
    (void)spare_buffers.try_push(std::move(buffer));  // freed when 8 are kept already
}

// ---------------------------------------------------------------- open and close

OpenedDevice::OpenedDevice(std::shared_ptr<HidManager> manager, platform::HidDeviceRef device, std::size_t input_size)
    : manager_(std::move(manager)),
      input_buffer_(input_size, 0),
      input_(std::make_unique<InputReportContext>()),
      device_(device) {}

// Teardown keeps a strict order: cancel, wait, free the callback state, close, release. The
// callbacks hold a raw pointer to input_ and the device writes into input_buffer_, so neither may
// go before the cancel has finished.
OpenedDevice::~OpenedDevice() {
    // The close waits for the cancel handler, which runs on the HID queue.
    assert(!on_hid_queue() && "the last handle of a HID device went on the HID queue");
    auto& hid = manager_->hid();
    std::promise<void> finished;
    auto done = finished.get_future();
    // A repeated handler call finds the flag false and leaves the promise alone: a second
    // set_value() would throw, and the promise on this stack may be gone by then. The flag is
    // shared so that it outlives this frame.
    auto first = std::make_shared<std::atomic<bool>>(true);
    hid.set_device_cancel_handler(device_, [&finished, first] {
        if (first->exchange(false)) {
            log::trace(kReadWriterTarget, "Finished canceling device");
            finished.set_value();
        }
    });
    hid.cancel_device(device_);
    log::trace(kReadWriterTarget, "Waiting for device cancel to finish");
    done.wait();
    log::trace(kReadWriterTarget, "Resuming destructor of device");
    input_.reset();
    input_buffer_ = {};
    hid.close_device(device_, 0);
    hid.release_device(device_);
}

// Until the OpenedDevice exists, each failure path must undo by hand what was acquired so far;
// afterwards its destructor does that.
Result<OpenedHandles, TransportError> open_hid_device_by_id(const std::shared_ptr<HidManager>& manager,
                                                            RegistryEntryId id) {
    auto& hid = manager->hid();
    auto service = hid.get_matching_service(id.value);
    if (service == 0) return err(TransportError{TransportError::NotConnected{}});
    auto device = hid.create_device(service);
    // The service is needed only to create the device, so it is released before the result is
    // checked and neither path leaks it.
    hid.release_object(service);
    if (device == 0) return err(TransportError::message("Failed to create device"));
    if (hid.open_device(device, 0) != platform::kIOReturnSuccess) {
        hid.release_device(device);
        return err(TransportError::message("Failed to open device"));
    }
    // The open needs a size of 0 or more for the input buffer; a negative one is refused too.
    auto size = platform::number_as_i32(hid.get_property(device, "MaxInputReportSize"));
    if (!size || *size < 0) {
        hid.close_device(device, 0);
        hid.release_device(device);
        return err(TransportError::message("Failed to read input report size"));
    }
    // Queue and callbacks must be in place before activate_device(), because reports may arrive
    // from then on.
    hid.set_device_dispatch_queue(device, manager->queue());
    auto opened = std::make_shared<OpenedDevice>(manager, device, static_cast<std::size_t>(*size));
    // The callbacks get a raw pointer, so they are not owners of the OpenedDevice and cannot keep
    // it open.
    auto* input = &opened->input();
    hid.register_input_report_callback(device, opened->input_buffer(),
                                       [input](std::span<const std::uint8_t> report) {
                                           run_hid_queue_callback([&] { input->on_report(report); });
                                       });
    hid.register_device_removal_callback(device, [input] { run_hid_queue_callback([&] { input->on_removed(); }); });
    hid.activate_device(device);
    return OpenedHandles{DeviceReader(opened), DeviceWriter(opened)};
}

// ---------------------------------------------------------------- read

std::optional<Result<std::size_t, TransportError>> poll_read_hid_report(const DeviceReader& reader,
                                                                        std::span<std::uint8_t> buffer,
                                                                        runtime::Waker waker) {
    auto& input = reader.device()->input();
    // Registering before looking closes a gap: a report pushed after an empty try_pop() then finds
    // this waker. The other way round, that wake-up could be lost.
    input.reader_waker.register_waker(std::move(waker));
    auto take = [&]() -> std::optional<Result<std::size_t, TransportError>> {
        auto report = input.reports.try_pop();
        if (!report) return std::nullopt;
        // A report longer than the buffer is cut: 64 bytes read into 16 return 16, and the other
        // 48 are lost.
        auto n = std::min(report->size(), buffer.size());
        std::copy_n(report->begin(), n, buffer.begin());
        input.recycle(std::move(*report));
        return Result<std::size_t, TransportError>(n);
    };
    if (auto r = take()) return r;
    if (input.removed.load(std::memory_order_acquire)) {
        // A report queued just before the removal still goes first.
        if (auto r = take()) return r;
        return Result<std::size_t, TransportError>(err(TransportError{TransportError::Disconnected{}}));
    }
    return std::nullopt;
}

asio::awaitable<std::optional<Result<std::size_t, TransportError>>> read_hid_report(const DeviceReader& reader,
                                                                                    std::span<std::uint8_t> buffer) {
    // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
    DeviceReader held(reader.device());
    // The lambda's own handle keeps the device open during the wait. The buffer is only a span, so
    // the caller must keep its memory alive until the read ends.
    auto poll = [held, buffer](runtime::Waker waker) {
        return poll_read_hid_report(held, buffer, std::move(waker));
    };
    auto result = co_await runtime::poll_until_ready<Result<std::size_t, TransportError>>(std::move(poll));
    co_return result;
}

// ---------------------------------------------------------------- write

namespace {

// Shared by the queued work item and the waiting writer, so it lives until the later of the two
// lets go. The result may be read only after done is seen as true.
struct CallbackContext {
    runtime::AtomicWaker writer_waker;
    std::atomic<platform::IOReturn> result{0};
    std::atomic<bool> done{false};
    std::atomic<bool> dropped{false};
};

// The writer's share of a CallbackContext; letting go of it is logged.
class CallbackContextHandle {
public:
    explicit CallbackContextHandle(std::shared_ptr<CallbackContext> ctx) : ctx_(std::move(ctx)) {}
    CallbackContextHandle(const CallbackContextHandle&) = delete;
    CallbackContextHandle& operator=(const CallbackContextHandle&) = delete;
    ~CallbackContextHandle() {
        ctx_->dropped.store(true, std::memory_order_release);
        log::trace(kContextTarget, "CallbackContext dropped");
    }
    CallbackContext& operator*() const { return *ctx_; }
    CallbackContext* operator->() const { return ctx_.get(); }

private:
    std::shared_ptr<CallbackContext> ctx_;
};

// Owns what the queued write needs, so the write can still run after the coroutine that started it
// is gone.
struct ReportWorkItem {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<platform::Hid> hid;
    platform::HidDeviceRef device = 0;
    std::shared_ptr<CallbackContext> context;
    platform::HidReportType type = platform::HidReportType::Output;
    std::uint8_t report_id = 0;
};

void set_hid_report_on_queue(ReportWorkItem& item) {
    auto code = item.hid->set_report(item.device, item.type, item.report_id, item.bytes);
    item.context->result.store(code, std::memory_order_relaxed);
    // The release store publishes the relaxed result above it, and the wake comes last so that the
    // woken writer finds done set.
    item.context->done.store(true, std::memory_order_release);
    item.context->writer_waker.wake();
    // Gives back the reference that write_hid_report() took with retain_device().
    item.hid->release_device(item.device);
    item.device = 0;
}

}  // namespace

Result<void, TransportError> map_write_result(platform::IOReturn code) {
    if (code == platform::kIOReturnSuccess) return ok;
    if (code == platform::kIOReturnBadArgument) return err(TransportError{TransportError::Disconnected{}});
    // The cast prints the code as 32 unsigned bits, so -1 reads 0xFFFFFFFF.
    return err(TransportError::message(
        fmt::format("report writer callback error: 0x{:X}", static_cast<std::uint32_t>(code))));
}

asio::awaitable<std::optional<Result<void, TransportError>>> write_hid_report(const DeviceWriter& writer,
                                                                             std::span<const std::uint8_t> report) {
    if (report.empty()) co_return Result<void, TransportError>(err(TransportError::message("empty report")));
    auto device = writer.device();
    auto& hid = device->hid();
    auto global = platform::Installed<platform::Dispatch>::get();
    auto queue = global ? global->global_queue(platform::QosClass::Default) : nullptr;
    if (!queue) co_return Result<void, TransportError>(err(TransportError::message("no global dispatch queue")));

    auto ctx = std::make_shared<CallbackContext>();
    auto item = std::make_shared<ReportWorkItem>();
    item->report_id = report[0];
    // The first byte is the report id. An id of 0 is not part of the data and is stripped: {0, 1,
    // 2} sends {1, 2}, while {3, 1, 2} is sent whole with id 3.
    item->bytes.assign(item->report_id == 0 ? report.begin() + 1 : report.begin(), report.end());
    item->hid = device->hid_ptr();
    item->device = device->device();
    item->context = ctx;
    // The work item needs its own reference, since the OpenedDevice may be closed and released
    // before the queue gets to it.
    hid.retain_device(item->device);
    queue->async([item] { set_hid_report_on_queue(*item); });

    auto handle = std::make_shared<CallbackContextHandle>(ctx);
    auto poll = [handle](runtime::Waker waker) -> std::optional<platform::IOReturn> {
        (*handle)->writer_waker.register_waker(std::move(waker));
        if (!(*handle)->done.load(std::memory_order_acquire)) return std::nullopt;
        return (*handle)->result.load(std::memory_order_relaxed);
    };
    auto done = co_await runtime::poll_until_ready<platform::IOReturn>(std::move(poll));
    handle.reset();
    if (!done) co_return std::nullopt;
    co_return map_write_result(*done);
}

}  // namespace quilmet::korvane
