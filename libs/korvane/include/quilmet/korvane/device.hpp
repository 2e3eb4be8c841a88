#pragma once
// One opened HID interface: its input reports queued for an asynchronous reader, output reports
// written on the global dispatch queue, its removal noticed, and its close when the last handle
// goes. The close waits for the device's cancel handler on the HID queue, so the last handle
// must never be dropped on that queue.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quilmet/korvane/manager.hpp"
#include "quilmet/korvane/registry_entry_id.hpp"
#include "quilmet/korvane/ring.hpp"
#include "quilmet/korvane/transport_error.hpp"
#include "quilmet/platform/hid.hpp"
#include "quilmet/runtime/async_poll.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::korvane {

inline constexpr std::string_view kReadWriterTarget = "korvane::backend::iohidmanager::read_writer";
inline constexpr std::string_view kContextTarget = "korvane::backend::iohidmanager::context";
inline constexpr std::size_t kReportQueueCapacity = 64;
inline constexpr std::size_t kSpareBufferCapacity = 8;

struct InputReportContext {
    BoundedRing<std::vector<std::uint8_t>> reports{kReportQueueCapacity};
    BoundedRing<std::vector<std::uint8_t>> spare_buffers{kSpareBufferCapacity};
    runtime::AtomicWaker reader_waker;
    std::atomic<bool> removed{false};

    // The input-report callback's work: recycle a buffer, queue the report, wake the reader.
    void on_report(std::span<const std::uint8_t> report);
    void on_removed();
    void recycle(std::vector<std::uint8_t> buffer);
};

class OpenedDevice {
public:
    OpenedDevice(std::shared_ptr<HidManager> manager, platform::HidDeviceRef device, std::size_t input_size);
    ~OpenedDevice();
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;

    platform::Hid& hid() const { return manager_->hid(); }
    const std::shared_ptr<platform::Hid>& hid_ptr() const { return manager_->hid_ptr(); }
    platform::HidDeviceRef device() const { return device_; }
    InputReportContext& input() const { return *input_; }
    std::span<std::uint8_t> input_buffer() { return input_buffer_; }

private:
    std::shared_ptr<HidManager> manager_;  // keeps the platform and the HID queue alive
    std::vector<std::uint8_t> input_buffer_;
    std::unique_ptr<InputReportContext> input_;
    platform::HidDeviceRef device_;
};

class DeviceReader {
public:
    explicit DeviceReader(std::shared_ptr<OpenedDevice> device) : device_(std::move(device)) {}
    const std::shared_ptr<OpenedDevice>& device() const { return device_; }

private:
    std::shared_ptr<OpenedDevice> device_;
};

class DeviceWriter {
public:
    explicit DeviceWriter(std::shared_ptr<OpenedDevice> device) : device_(std::move(device)) {}
    const std::shared_ptr<OpenedDevice>& device() const { return device_; }

private:
    std::shared_ptr<OpenedDevice> device_;
};

struct OpenedHandles {
    DeviceReader reader;
    DeviceWriter writer;
};

// Opens the interface with that registry entry id for reading and writing (a shared open), its
// callbacks on the manager's queue. Completes at once.
Result<OpenedHandles, TransportError> open_hid_device_by_id(const std::shared_ptr<HidManager>& manager,
                                                            RegistryEntryId id);

// Reads of one reader run one at a time (HidTransport's reader lock sees to it): the queue has a
// single waker slot.
//
// One readiness check of a read: registers `waker`, then copies the oldest report into `buffer`
// (a longer report is cut) or, with nothing queued after removal, yields Disconnected.
std::optional<Result<std::size_t, TransportError>> poll_read_hid_report(const DeviceReader& reader,
                                                                        std::span<std::uint8_t> buffer,
                                                                        runtime::Waker waker);

// Nothing when the awaiting side cancelled the wait.
asio::awaitable<std::optional<Result<std::size_t, TransportError>>> read_hid_report(const DeviceReader& reader,
                                                                                    std::span<std::uint8_t> buffer);

// Writes one output report: report id 0 is not sent with the bytes, any other id is. The
// platform call runs on the global queue; a cancelled wait leaves it to finish and free itself.
asio::awaitable<std::optional<Result<void, TransportError>>> write_hid_report(const DeviceWriter& writer,
                                                                             std::span<const std::uint8_t> report);

// "report writer callback error: 0x..." and the other IOReturn mappings of a finished write.
Result<void, TransportError> map_write_result(platform::IOReturn code);

}  // namespace quilmet::korvane
