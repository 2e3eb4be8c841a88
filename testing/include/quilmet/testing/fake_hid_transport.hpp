#pragma once
// A scripted HidTransport for HID++ tests: report-support flags, an input queue, a responder
// that answers written reports, unsolicited input, and fault switches (fail the next write,
// writes that never complete, disconnect). Header-only so it adds no link dependency to
// quilmet-testing; tests that use it link quilmet-hid through their library.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "quilmet/hid/transport.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::testing {

class FakeHidTransport : public hid::HidTransport {
public:
    using Report = std::vector<std::uint8_t>;
    // Called for every successful write with the written report; it may push input.
    using Responder = std::function<void(FakeHidTransport&, std::span<const std::uint8_t>)>;

    explicit FakeHidTransport(hid::ReportSupport support = {}, std::uint16_t vendor_id = 0x046D,
                              std::uint16_t product_id = 0xC548)
        : support_(support), vendor_id_(vendor_id), product_id_(product_id) {}
    ~FakeHidTransport() override {
        std::vector<Timer> timers;
        {
            std::lock_guard g(mutex_);
            timers.swap(timers_);
        }
        for (auto& t : timers) {
            t.cancel->wake();
            t.thread.join();
        }
    }
    FakeHidTransport(const FakeHidTransport&) = delete;
    FakeHidTransport& operator=(const FakeHidTransport&) = delete;

    // --- driving ---
    // Queues one input report (an answer or an unsolicited report).
    void push_input(Report report) {
        std::lock_guard g(mutex_);
        inputs_.push_back(std::move(report));
        wake_reader_locked();
    }
    // Queues `report` once `clock` reaches `at`; with the manual clock that is on advance().
    void push_input_at(const runtime::Clock& clock, runtime::Instant at, Report report) {
        auto cancel = std::make_shared<runtime::detail::Signal>();
        std::thread waiter([this, &clock, at, cancel, report = std::move(report)]() mutable {
            if (!clock.wait_until(cancel, at)) push_input(std::move(report));
        });
        std::lock_guard g(mutex_);
        timers_.push_back(Timer{std::move(cancel), std::move(waiter)});
    }
    // Answers every written report with the same report, `delay` later on `clock`.
    void echo_after(const runtime::Clock& clock, runtime::Duration delay) {
        set_responder([&clock, delay](FakeHidTransport& t, std::span<const std::uint8_t> r) {
            t.push_input_at(clock, clock.now() + delay, Report(r.begin(), r.end()));
        });
    }
    void set_responder(Responder responder) {
        std::lock_guard g(mutex_);
        responder_ = std::move(responder);
    }
    void fail_next_write(hid::TransportIoError error) {
        std::lock_guard g(mutex_);
        next_write_error_ = std::move(error);
    }
    void set_writes_never_complete(bool on) { writes_hang_ = on; }
    // The node went away: connected turns false and from now on every read fails at once,
    // as a closed report queue does.
    void disconnect() {
        std::lock_guard g(mutex_);
        connected_ = false;
        wake_reader_locked();
    }

    // --- observing ---
    std::vector<Report> written() const {
        std::lock_guard g(mutex_);
        return written_;
    }
    std::size_t write_count() const {
        std::lock_guard g(mutex_);
        return written_.size();
    }
    std::size_t read_calls() const { return read_calls_.load(); }
    std::size_t failed_reads() const { return failed_reads_.load(); }
    // Block until the condition holds (state changes notify); tests use these instead of sleeping.
    void wait_for_writes(std::size_t n) const {
        std::unique_lock g(mutex_);
        changed_.wait(g, [&] { return written_.size() >= n; });
    }
    void wait_for_failed_reads(std::size_t n) const {
        std::unique_lock g(mutex_);
        changed_.wait(g, [&] { return failed_reads_.load() >= n; });
    }
    // Until a read is parked waiting for input (so the input queue is drained).
    void wait_for_read_waiting() const {
        std::unique_lock g(mutex_);
        changed_.wait(g, [&] { return waiter_.has_value(); });
    }
    // True while a read is waiting for input.
    bool read_waiting() const {
        std::lock_guard g(mutex_);
        return waiter_.has_value();
    }

    // --- HidTransport ---
    std::uint16_t vendor_id() const override { return vendor_id_; }
    std::uint16_t product_id() const override { return product_id_; }
    bool is_connected() const override {
        std::lock_guard g(mutex_);
        return connected_;
    }
    hid::ReportSupport supported_reports() const override { return support_; }

    asio::awaitable<hid::TransportResult<std::size_t>> write_report(std::span<const std::uint8_t> report) override {
        Responder responder;
        {
            std::lock_guard g(mutex_);
            if (next_write_error_) {
                auto e = std::move(*next_write_error_);
                next_write_error_.reset();
                co_return err(std::move(e));
            }
            if (!writes_hang_) {
                written_.emplace_back(report.begin(), report.end());
                responder = responder_;
                changed_.notify_all();
            }
        }
        if (writes_hang_) {
            // Never completes; only cancellation ends it.
            auto [tx, rx] = runtime::oneshot<char>();
            auto [ec, unused] = co_await rx.async_recv(asio::experimental::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)unused;
            co_return err(hid::TransportIoError(hid::TransportIoError::Cancelled{}));
        }
        if (responder) responder(*this, report);
        co_return report.size();
    }

    asio::awaitable<hid::TransportResult<std::size_t>> read_report(std::span<std::uint8_t> buffer) override {
        ++read_calls_;
        while (true) {
            std::optional<runtime::OneshotReceiver<char>> wait;
            {
                std::lock_guard g(mutex_);
                if (!connected_) {
                    ++failed_reads_;
                    changed_.notify_all();
                    co_return err(hid::TransportIoError(korvane::TransportError(korvane::TransportError::Disconnected{})));
                }
                if (!inputs_.empty()) {
                    Report r = std::move(inputs_.front());
                    inputs_.pop_front();
                    std::size_t n = std::min(r.size(), buffer.size());
                    std::copy_n(r.begin(), n, buffer.begin());
                    co_return n;
                }
                auto [tx, rx] = runtime::oneshot<char>();
                waiter_.emplace(std::move(tx));
                wait.emplace(std::move(rx));
                changed_.notify_all();
            }
            auto [ec, unused] = co_await wait->async_recv(asio::experimental::as_tuple(asio::use_awaitable));
            (void)unused;
            {
                std::lock_guard g(mutex_);
                waiter_.reset();
            }
            if (ec == asio::error::operation_aborted) {
                co_return err(hid::TransportIoError(hid::TransportIoError::Cancelled{}));
            }
        }
    }

    asio::awaitable<hid::TransportResult<std::vector<std::uint8_t>>> get_report_descriptor() override {
        co_return err(hid::TransportIoError(korvane::TransportError::message(std::string(hid::kReportDescriptorUnsupportedText))));
    }

private:
    void wake_reader_locked() {
        if (waiter_) {
            (void)std::move(*waiter_).send(char{0});
            waiter_.reset();
        }
    }

    struct Timer {
        std::shared_ptr<runtime::detail::Signal> cancel;
        std::thread thread;
    };

    const hid::ReportSupport support_;
    const std::uint16_t vendor_id_;
    const std::uint16_t product_id_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Report> inputs_;
    std::vector<Report> written_;
    Responder responder_;
    std::optional<hid::TransportIoError> next_write_error_;
    std::optional<runtime::OneshotSender<char>> waiter_;  // the parked read's wake-up
    std::vector<Timer> timers_;
    bool connected_ = true;
    std::atomic<bool> writes_hang_{false};
    std::atomic<std::size_t> read_calls_{0};
    std::atomic<std::size_t> failed_reads_{0};
};

}  // namespace quilmet::testing
