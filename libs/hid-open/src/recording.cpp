/*
 * Numbers and forwards recording events to a channel, and wraps native transports and HID++
 * observers so that their opens, writes and closes are recorded. A producer registers with its
 * open request, submits events under the number it got, and closes once, which lowers the active
 * count. One mutex guards the recorder's state, so sequence numbers follow the order of sending.
 * The first failure sticks: later events are dropped silently and new registrations get that
 * error, while device I/O already under way carries on.
 */
#include "quilmet/hid_open/recording.hpp"

#include <asio/this_coro.hpp>

#include <limits>

namespace quilmet::hid {

namespace {

std::uint64_t saturating_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// One overload per RecorderError alternative; std::visit does not compile if an alternative has no
// match, so a new one needs its text here.
struct ErrorText {
    std::string operator()(const RecorderError::ZeroCapacity&) const {
        return "native recorder capacity must be at least one event";
    }
    std::string operator()(const RecorderError::WorkerStart& e) const {
        return fmt::format("could not start native recorder worker: {}", e.error);
    }
    std::string operator()(const RecorderError::Overflow& e) const {
        return fmt::format("native recorder overflowed its {}-event capacity", e.capacity);
    }
    std::string operator()(const RecorderError::ReportTooLong& e) const {
        return fmt::format("raw report length {} exceeds recording limit {}", e.length, e.limit);
    }
    std::string operator()(const RecorderError::ActiveProducers& e) const {
        return fmt::format("native recorder finalized with {} active producer(s)", e.count);
    }
    std::string operator()(const RecorderError::Closed&) const { return "native recorder is closed"; }
    std::string operator()(const RecorderError::WorkerStopped&) const {
        return "native recorder worker stopped unexpectedly";
    }
    std::string operator()(const RecorderError::WorkerPanicked&) const { return "native recorder worker panicked"; }
    std::string operator()(const RecorderError::AlreadyFinalized&) const {
        return "native recorder was already finalized";
    }
};

}  // namespace

std::string display_text(const RecorderError& error) { return std::visit(ErrorText{}, error.value); }

std::string outcome_text(const NodeIoError& error) { return display_text(error); }

// ---------------------------------------------------------------- recorder

Result<std::shared_ptr<NativeRecorder>, RecorderError> NativeRecorder::create(
    runtime::UnboundedSender<RecordedEvent> events, std::uint64_t capacity) {
    // Zero is refused because the registration event itself needs a slot.
    if (capacity == 0) return err(RecorderError(RecorderError::ZeroCapacity{}));
    return std::make_shared<NativeRecorder>(std::move(events), capacity);
}

NativeRecorder::NativeRecorder(runtime::UnboundedSender<RecordedEvent> events, std::uint64_t capacity)
    : events_(std::move(events)) {
    state_.capacity = capacity;
    state_.next_producer = 1;
}

// Counts as an event: the open request takes a sequence number and a slot of the capacity. On an
// error no producer is counted as active, so the caller has nothing to close.
Result<std::uint64_t, RecorderError> NativeRecorder::register_producer(RecordedPayload request) {
    std::lock_guard lock(mutex_);
    if (state_.closed) return err(RecorderError(RecorderError::Closed{}));
    if (state_.failure) return err(*state_.failure);
    const std::uint64_t producer = state_.next_producer;
    state_.next_producer = saturating_inc(state_.next_producer);
    // The capacity limits the events accepted over the recorder's lifetime, not those waiting to
    // be read. With capacity 2, an open request and its result fit, and the close that follows
    // sets Overflow{2}.
    if (state_.accepted == state_.capacity) {
        state_.failure = RecorderError::Overflow{state_.capacity};
        return err(*state_.failure);
    }
    // Sequence numbers start at 1: with accepted at 0, the first event carries 1. The counter
    // moves only after a successful send, so a failed send leaves no gap.
    auto sent = events_.send(RecordedEvent{saturating_inc(state_.accepted), producer, std::move(request)});
    if (!sent) {
        state_.failure = RecorderError::WorkerStopped{};
        return err(*state_.failure);
    }
    state_.accepted = saturating_inc(state_.accepted);
    state_.active_producers = saturating_inc(state_.active_producers);
    return producer;
}

// The caller must hold mutex_. Nothing is returned when an event is dropped; the reason stays in
// state_.failure or state_.closed.
void NativeRecorder::submit_locked(std::uint64_t producer, RecordedPayload payload) {
    if (state_.closed || state_.failure) return;
    if (state_.accepted == state_.capacity) {
        state_.failure = RecorderError::Overflow{state_.capacity};
        return;
    }
    auto sent = events_.send(RecordedEvent{saturating_inc(state_.accepted), producer, std::move(payload)});
    if (!sent) {
        state_.failure = RecorderError::WorkerStopped{};
        return;
    }
    state_.accepted = saturating_inc(state_.accepted);
}

void NativeRecorder::submit(std::uint64_t producer, RecordedPayload payload) {
    std::lock_guard lock(mutex_);
    submit_locked(producer, std::move(payload));
}

// Submits the close event and lowers the active count under one lock, so state() cannot show one
// without the other. The count drops even if the event was refused, for instance after an
// overflow.
void NativeRecorder::close_producer(std::uint64_t producer, RecordedPayload close_event) {
    std::lock_guard lock(mutex_);
    submit_locked(producer, std::move(close_event));
    if (state_.active_producers > 0) --state_.active_producers;
}

void NativeRecorder::note_failure(RecorderError error) {
    std::lock_guard lock(mutex_);
    // Keeps the earliest cause: a later failure does not replace it, and after close() none is
    // added.
    if (!state_.closed && !state_.failure) state_.failure = std::move(error);
}

void NativeRecorder::close() {
    std::lock_guard lock(mutex_);
    // From here on events are ignored and registrations get Closed, which is tested before any
    // stored failure.
    state_.closed = true;
}

RecorderState NativeRecorder::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void record_native_open_result(NativeRecorder& recorder, std::uint64_t producer, NativeOutcome outcome) {
    recorder.submit(producer, NativeOpenResult{std::move(outcome)});
}

void record_native_write(NativeRecorder& recorder, std::uint64_t producer, NativeOutcome outcome,
                         std::vector<std::uint8_t> report) {
    recorder.submit(producer, NativeWrite{std::move(outcome), std::move(report)});
}

// Call once per registration and after the producer's other events, since it also lowers the
// active count.
void record_native_close(NativeRecorder& recorder, std::uint64_t producer) {
    recorder.close_producer(producer, NativeClose{});
}

// ---------------------------------------------------------------- native producers

NativeProducer::~NativeProducer() {
    // A producer dropped without a result still leaves a full trail: Cancelled first, then the
    // close.
    if (!result_recorded_) record_native_open_result(*recorder_, producer_, NativeOutcome::Cancelled{});
    record_native_close(*recorder_, producer_);
}

void NativeProducer::record_open_result(NativeOutcome outcome) {
    record_native_open_result(*recorder_, producer_, std::move(outcome));
    result_recorded_ = true;
}

RecordingNativeTransport::~RecordingNativeTransport() {
    // The interface closes before the close is recorded.
    inner_.reset();
    // The producer's destructor is what submits the close event.
    producer_.reset();
}

namespace {

// Records a write that goes away unfinished (its frame destroyed) as Cancelled.
struct PendingWriteRecord {
    std::shared_ptr<NativeRecorder> recorder;
    std::uint64_t producer;
    // Holds the report bytes and also marks the write as still unrecorded. It stays empty for a
    // report over the limit, and then neither record nor the destructor submits anything.
    std::optional<std::vector<std::uint8_t>> copy;

    PendingWriteRecord(std::shared_ptr<NativeRecorder> r, std::uint64_t p) : recorder(std::move(r)), producer(p) {}
    PendingWriteRecord(const PendingWriteRecord&) = delete;
    PendingWriteRecord& operator=(const PendingWriteRecord&) = delete;
    ~PendingWriteRecord() {
        if (copy) record_native_write(*recorder, producer, NativeOutcome::Cancelled{}, std::move(*copy));
    }
    void record(NativeOutcome outcome) {
        if (!copy) return;
        auto bytes = std::move(*copy);
        // Moving the vector out leaves the optional engaged, so without this reset the destructor
        // would record the write again as Cancelled, with the moved-from bytes.
        copy.reset();
        record_native_write(*recorder, producer, std::move(outcome), std::move(bytes));
    }
};

}  // namespace

asio::awaitable<Result<void, NodeIoError>> RecordingNativeTransport::write_raw_report(
    std::span<const std::uint8_t> report) {
    // Held by the write itself, which may outlive the transport object.
    PendingWriteRecord pending(producer_->recorder_ptr(), producer_->id());
    // The bytes are copied before the write begins, as the span does not own them and the record
    // is made after the await.
    if (report.size() <= kRecordingReportLimit) {
        pending.copy.emplace(report.begin(), report.end());
    } else {
        // Too long to record, but still written to the device. The recorder is marked failed
        // instead, so the recording stops here rather than silently lacking one write.
        pending.recorder->note_failure(RecorderError::ReportTooLong{report.size(), kRecordingReportLimit});
    }
    auto inner = inner_->write_raw_report(report);
    auto result = co_await std::move(inner);
    auto state = co_await asio::this_coro::cancellation_state;
    // Cancellation is tested before the result, so a cancelled write is recorded as Cancelled
    // whatever the inner write returned. The caller still gets that result unchanged.
    if (state.cancelled() != asio::cancellation_type::none) {
        pending.record(NativeOutcome::Cancelled{});
    } else if (result) {
        pending.record(NativeOutcome::Ok{});
    } else {
        pending.record(NativeOutcome::Failed{outcome_text(result.error())});
    }
    co_return result;
}

// ---------------------------------------------------------------- HID++ observer

RecordingChannelObserver::~RecordingChannelObserver() { recorder_->close_producer(producer_, HidppClose{}); }

void RecordingChannelObserver::observe(const hidpp::ChannelObservation& observation) {
    recorder_->submit(producer_, HidppObservation{observation});
}

// ---------------------------------------------------------------- native open

asio::awaitable<Result<std::unique_ptr<NativeTransport>, NodeIoError>> open_native_transport(
    std::shared_ptr<HidBackend> backend, HidNodeInfo node) {
    auto recorder = backend->recorder();
    // Without a recorder the caller gets the plain transport, with no wrapper around its writes.
    if (!recorder) {
        auto opened = open_native_device(*backend, node);
        if (!opened) co_return err(std::move(opened).error());
        co_return std::unique_ptr<NativeTransport>(std::make_unique<PlainNativeTransport>(std::move(*opened)));
    }
    // Registered before the device is touched: if the recorder refuses, the open fails and no
    // handle is taken.
    auto producer_id = recorder->register_producer(NativeOpenRequested{node});
    if (!producer_id) co_return err(NodeIoError::backend(display_text(producer_id.error())));
    auto producer = std::make_unique<NativeProducer>(recorder, *producer_id);
    auto opened = open_native_device(*backend, node);
    if (!opened) {
        producer->record_open_result(NativeOutcome::Failed{outcome_text(opened.error())});
        producer.reset();  // the close, at once
        co_return err(std::move(opened).error());
    }
    // Recorded before the transport is handed out, so no write can come ahead of the open's
    // result. The producer then moves into the transport, and its close waits for the transport's
    // end.
    producer->record_open_result(NativeOutcome::Ok{});
    auto plain = std::make_unique<PlainNativeTransport>(std::move(*opened));
    co_return std::unique_ptr<NativeTransport>(
        std::make_unique<RecordingNativeTransport>(std::move(plain), std::move(producer)));
}

}  // namespace quilmet::hid
