#pragma once
// The raw report recorder: an optional observer a HidBackend carries from its construction.
// With one, HID++ node opens and closes, the traffic of the channels they open, and native opens,
// writes and closes become numbered events handed to a recording worker over a channel whose
// sending end never blocks. The agent builds its backend without one.
//
// Every counter, the failure and the closed flag change under one lock, and each event is handed
// over under it, so sequence numbers reach the worker in order and without gaps. The first
// failure sticks: later opens are refused with it, other events are dropped silently.

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/hid_open/native.hpp"
#include "quilmet/hidpp/observation.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hid {

// A report longer than this goes to the device unrecorded.
inline constexpr std::size_t kRecordingReportLimit = 64;

struct RecorderError {
    struct ZeroCapacity {
        friend bool operator==(const ZeroCapacity&, const ZeroCapacity&) = default;
    };
    struct WorkerStart {
        std::string error;
        friend bool operator==(const WorkerStart&, const WorkerStart&) = default;
    };
    struct Overflow {
        std::uint64_t capacity = 0;
        friend bool operator==(const Overflow&, const Overflow&) = default;
    };
    struct ReportTooLong {
        std::size_t length = 0;
        std::size_t limit = 0;
        friend bool operator==(const ReportTooLong&, const ReportTooLong&) = default;
    };
    struct ActiveProducers {
        std::uint64_t count = 0;
        friend bool operator==(const ActiveProducers&, const ActiveProducers&) = default;
    };
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    struct WorkerStopped {
        friend bool operator==(const WorkerStopped&, const WorkerStopped&) = default;
    };
    struct WorkerPanicked {
        friend bool operator==(const WorkerPanicked&, const WorkerPanicked&) = default;
    };
    struct AlreadyFinalized {
        friend bool operator==(const AlreadyFinalized&, const AlreadyFinalized&) = default;
    };
    using Variant = std::variant<ZeroCapacity, WorkerStart, Overflow, ReportTooLong, ActiveProducers, Closed,
                                 WorkerStopped, WorkerPanicked, AlreadyFinalized>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    RecorderError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    friend bool operator==(const RecorderError&, const RecorderError&) = default;

    Variant value;
};

std::string display_text(const RecorderError& error);

// Outcome of a native open or write.
struct NativeOutcome {
    struct Ok {
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // The operation was dropped (cancelled) before it completed.
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    using Variant = std::variant<Ok, Failed, Cancelled>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    NativeOutcome(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
    friend bool operator==(const NativeOutcome&, const NativeOutcome&) = default;

    Variant value;
};

// Outcome of a HID++ node open.
struct HidppOpenOutcome {
    struct OpenedChannel {
        bool supports_short_reports = false;
        bool supports_long_reports = false;
        friend bool operator==(const OpenedChannel&, const OpenedChannel&) = default;
    };
    // The node is no HID++ node.
    struct OpenedWithoutChannel {
        friend bool operator==(const OpenedWithoutChannel&, const OpenedWithoutChannel&) = default;
    };
    using Failed = NativeOutcome::Failed;
    using Cancelled = NativeOutcome::Cancelled;
    using Variant = std::variant<OpenedChannel, OpenedWithoutChannel, Failed, Cancelled>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    HidppOpenOutcome(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
    friend bool operator==(const HidppOpenOutcome&, const HidppOpenOutcome&) = default;

    Variant value;
};

// The eight event payloads, in this order.
struct HidppOpenRequested {
    HidNodeInfo node;
    friend bool operator==(const HidppOpenRequested&, const HidppOpenRequested&) = default;
};
struct HidppOpenResult {
    HidppOpenOutcome outcome;
    friend bool operator==(const HidppOpenResult&, const HidppOpenResult&) = default;
};
struct HidppObservation {
    hidpp::ChannelObservation observation;
};
struct HidppClose {
    friend bool operator==(const HidppClose&, const HidppClose&) = default;
};
struct NativeOpenRequested {
    HidNodeInfo node;
    friend bool operator==(const NativeOpenRequested&, const NativeOpenRequested&) = default;
};
struct NativeOpenResult {
    NativeOutcome outcome;
    friend bool operator==(const NativeOpenResult&, const NativeOpenResult&) = default;
};
struct NativeWrite {
    NativeOutcome outcome;
    std::vector<std::uint8_t> report;  // at most 64 bytes
    friend bool operator==(const NativeWrite&, const NativeWrite&) = default;
};
struct NativeClose {
    friend bool operator==(const NativeClose&, const NativeClose&) = default;
};
using RecordedPayload = std::variant<HidppOpenRequested, HidppOpenResult, HidppObservation, HidppClose,
                                     NativeOpenRequested, NativeOpenResult, NativeWrite, NativeClose>;

struct RecordedEvent {
    std::uint64_t sequence = 0;  // the first event of a recording is 1
    std::uint64_t producer = 0;
    RecordedPayload payload;
};

// The recorder's counters as one consistent copy.
struct RecorderState {
    std::optional<RecorderError> failure;
    std::uint64_t capacity = 0;
    std::uint64_t accepted = 0;
    std::uint64_t next_producer = 0;
    std::uint64_t active_producers = 0;
    bool closed = false;
};

class NativeRecorder {
public:
    // `events` is the worker's end; a capacity of 0 is refused.
    static Result<std::shared_ptr<NativeRecorder>, RecorderError> create(runtime::UnboundedSender<RecordedEvent> events,
                                                                         std::uint64_t capacity);
    NativeRecorder(runtime::UnboundedSender<RecordedEvent> events, std::uint64_t capacity);

    // The start of a recorded open: a producer id, or the error that refuses the open.
    // `request` is HidppOpenRequested or NativeOpenRequested.
    Result<std::uint64_t, RecorderError> register_producer(RecordedPayload request);
    // The submission rule: dropped silently when closed, failed or full (full sets Overflow),
    // or when the worker is gone (sets WorkerStopped).
    void submit(std::uint64_t producer, RecordedPayload payload);
    // Records the close event by the submission rule and counts the producer out.
    void close_producer(std::uint64_t producer, RecordedPayload close_event);
    // Sets `failure` unless the recorder is closed or failed already.
    void note_failure(RecorderError error);
    // From now on the recorder takes no events and refuses opens with Closed.
    void close();

    RecorderState state() const;

private:
    // Under the lock: hands the event over by the submission rule.
    void submit_locked(std::uint64_t producer, RecordedPayload payload);

    runtime::UnboundedSender<RecordedEvent> events_;
    mutable std::mutex mutex_;
    RecorderState state_;
};

// The hooks of the native open and writes.
void record_native_open_result(NativeRecorder& recorder, std::uint64_t producer, NativeOutcome outcome);
void record_native_write(NativeRecorder& recorder, std::uint64_t producer, NativeOutcome outcome,
                         std::vector<std::uint8_t> report);
void record_native_close(NativeRecorder& recorder, std::uint64_t producer);

// "the HID device is not connected" or the backend's text.
std::string outcome_text(const NodeIoError& error);

// One native producer from its registration: the open's result is recorded once; going away
// records a missing result as Cancelled, then the close.
class NativeProducer {
public:
    NativeProducer(std::shared_ptr<NativeRecorder> recorder, std::uint64_t producer)
        : recorder_(std::move(recorder)), producer_(producer) {}
    ~NativeProducer();
    NativeProducer(const NativeProducer&) = delete;
    NativeProducer& operator=(const NativeProducer&) = delete;

    void record_open_result(NativeOutcome outcome);
    bool result_recorded() const { return result_recorded_; }
    NativeRecorder& recorder() const { return *recorder_; }
    const std::shared_ptr<NativeRecorder>& recorder_ptr() const { return recorder_; }
    std::uint64_t id() const { return producer_; }

private:
    std::shared_ptr<NativeRecorder> recorder_;
    std::uint64_t producer_;
    bool result_recorded_ = false;
};

// A native transport whose writes are recorded (reports of at most 64 bytes). Dropping it drops
// the inner transport first, then closes the producer.
class RecordingNativeTransport final : public NativeTransport {
public:
    RecordingNativeTransport(std::unique_ptr<NativeTransport> inner, std::unique_ptr<NativeProducer> producer)
        : inner_(std::move(inner)), producer_(std::move(producer)) {}
    ~RecordingNativeTransport() override;

    asio::awaitable<Result<void, NodeIoError>> write_raw_report(std::span<const std::uint8_t> report) override;

private:
    std::unique_ptr<NativeTransport> inner_;
    std::unique_ptr<NativeProducer> producer_;
};

// The report observer of a recorded HID++ channel: each observation becomes an event of its
// producer; the last holder's release closes the producer (the close event, then counted out).
class RecordingChannelObserver final : public hidpp::ChannelObserver {
public:
    RecordingChannelObserver(std::shared_ptr<NativeRecorder> recorder, std::uint64_t producer)
        : recorder_(std::move(recorder)), producer_(producer) {}
    ~RecordingChannelObserver() override;

    void observe(const hidpp::ChannelObservation& observation) override;
    NativeRecorder& recorder() const { return *recorder_; }
    std::uint64_t producer() const { return producer_; }

private:
    std::shared_ptr<NativeRecorder> recorder_;
    std::uint64_t producer_;
};

// The backend's native open: plain without a recorder; with one, the request, the result and
// the close are recorded around open_native_device and the transport records its writes.
asio::awaitable<Result<std::unique_ptr<NativeTransport>, NodeIoError>> open_native_transport(
    std::shared_ptr<HidBackend> backend, HidNodeInfo node);
// The HidBackend operation the light writes use.
inline asio::awaitable<Result<std::unique_ptr<NativeTransport>, NodeIoError>> open_native_transport_boxed(
    std::shared_ptr<HidBackend> backend, HidNodeInfo node) {
    return open_native_transport(std::move(backend), std::move(node));
}

}  // namespace quilmet::hid

template <>
struct fmt::formatter<quilmet::hid::RecorderError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::hid::RecorderError& v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(quilmet::hid::display_text(v), ctx);
    }
};
