/*
 * Stands in for a HID++ device node: it takes written reports, lets a receiver or directly
 * attached device model answer, and sends the answers back at once or after a delay. write applies
 * at most one fault rule to each request, while notifications made by the other methods bypass the
 * rules. mutex_ guards the shared state and is released before any sink, scheduler or disconnect
 * handler runs; delivery_mutex_ is taken before it and keeps batches of reports in order. Delayed
 * reports wait in pending_ until deliver_due is called.
 */
#include "quilmet/platform/sim/hidpp/sim_node.hpp"

#include <algorithm>

namespace quilmet::platform::sim::hidpp {

RequestKey RequestKey::feature(std::uint8_t dev, std::uint8_t feature_index, std::uint8_t function,
                               std::optional<std::array<std::uint8_t, 3>> params) {
    // The function sits in the upper half of b2, and the mask 0xF0 ignores the software id below
    // it: function 3 matches any b2 from 0x30 to 0x3F.
    return RequestKey{dev, feature_index, static_cast<std::uint8_t>((function & 0x0F) << 4), 0xF0, params};
}

RequestKey RequestKey::reg(std::uint8_t dev, std::uint8_t sub_id, std::uint8_t address,
                           std::optional<std::array<std::uint8_t, 3>> params) {
    // A register address fills the whole byte, so the mask compares all of it.
    return RequestKey{dev, sub_id, address, 0xFF, params};
}

bool RequestKey::matches(const Frame& request) const {
    if (request.dev != dev || request.b1 != b1 || (request.b2 & b2_mask) != (b2 & b2_mask)) return false;
    // Without params the key matches any parameters; with them, only the first three bytes are
    // compared.
    return !params || std::equal(params->begin(), params->end(), request.params.begin());
}

namespace {

// Applies the fault's overrides to a finished reply; those left unset keep the frame's own values.
Frame reshape(Frame f, const Fault& fault) {
    Form form = f.form;
    switch (fault.form) {
    case AnswerForm::Natural: break;
    case AnswerForm::Short: form = Form::Short; break;
    case AnswerForm::Long: form = Form::Long; break;
    case AnswerForm::Other: form = f.form == Form::Long ? Form::Short : Form::Long; break;
    }
    // A short frame has room for three parameters, so the rest are cleared.
    if (form == Form::Short) std::fill(f.params.begin() + 3, f.params.end(), 0);
    f.form = form;
    if (fault.software_id) f.b2 = static_cast<std::uint8_t>((f.b2 & 0xF0) | (*fault.software_id & 0x0F));
    if (fault.device_index) f.dev = *fault.device_index;
    if (fault.page) f.params[0] = *fault.page;
    return f;
}

bool is_register_request(const Frame& request) { return request.b1 >= kWriteShort && request.b1 <= kReadLong; }

// A keyboard or mouse input report a receiver sends in DJ mode: report id, device index, report
// type, then 12 payload bytes.
Bytes dj_report(std::uint8_t dev) {
    Bytes out(kDjReportSize, 0);
    out[0] = kDjReportId;
    out[1] = dev;
    out[2] = 0x02;  // mouse
    return out;
}

Bytes corrupt(Bytes bytes, Corruption how) {
    switch (how) {
    case Corruption::None: break;
    // Cuts to at most five bytes; a report already shorter is not padded by the resize.
    case Corruption::Truncate: bytes.resize(std::min<std::size_t>(bytes.size(), 5)); break;
    case Corruption::BadReportId: bytes[0] = 0x12; break;
    case Corruption::FlipParams:
        // Starts after the report id, device index, b1 and b2, so the report can still be matched
        // to its request while its parameters are wrong.
        for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
        break;
    }
    return bytes;
}

}  // namespace

// The model held by the variant decides for the node's whole life whether it acts as a receiver or
// as one direct device.
SimNode::SimNode(ReceiverSpec receiver, std::shared_ptr<const runtime::Clock> clock)
    : clock_(std::move(clock)), model_(std::in_place_type<ReceiverModel>, std::move(receiver)) {}

SimNode::SimNode(DeviceSpec direct, std::shared_ptr<const runtime::Clock> clock)
    : clock_(std::move(clock)), model_(std::in_place_type<DeviceModel>, std::move(direct)) {}

bool SimNode::is_receiver() const { return std::holds_alternative<ReceiverModel>(model_); }

// The caller must hold mutex_, and the pointer should not be used after it is released. A direct
// device answers only to the receiver index.
DeviceModel* SimNode::device_locked(std::uint8_t dev) {
    if (auto* r = std::get_if<ReceiverModel>(&model_)) return r->device(dev);
    return dev == kReceiverIndex ? &std::get<DeviceModel>(model_) : nullptr;
}

std::vector<Emission> SimNode::handle_locked(const Frame& request) {
    if (auto* r = std::get_if<ReceiverModel>(&model_)) return r->handle(request);
    // A direct device stays silent for any other index, which yields no emissions rather than an
    // error.
    if (request.dev != kReceiverIndex) return {};
    return std::get<DeviceModel>(model_).handle(request);
}

bool SimNode::v10_errors_locked(const Frame& request) {
    // Register requests, the receiver itself, offline or empty slots and HID++ 1.0 devices
    // answer with the 0x8F frame; a HID++ 2.0 device with its own error frame.
    if (is_register_request(request)) return true;
    if (is_receiver() && request.dev == kReceiverIndex) return true;
    auto* d = device_locked(request.dev);
    return d == nullptr || !d->spec().hidpp20;
}

// Falls back to the short form when no device is at that index.
Form SimNode::error_form_locked(std::uint8_t dev) {
    auto* d = device_locked(dev);
    return d != nullptr ? d->spec().error_form : Form::Short;
}

// The return value covers the write itself only: a dropped, corrupted or error answer still
// returns success.
IOReturn SimNode::write(std::span<const std::uint8_t> report) {
    std::vector<Bytes> now;
    bool disconnect = false;
    std::vector<runtime::Instant> scheduled;
    std::function<void(runtime::Instant)> scheduler;
    {
        std::lock_guard lock(mutex_);
        // Read once, so every delay of this request counts from the same instant.
        const auto at = clock_->now();
        // Logged before the checks below, so writes that fail are recorded too.
        log_.push(LoggedRequest{at, Bytes(report.begin(), report.end())});
        if (disconnected_) return kIOReturnBadArgument;
        if (write_failure_) return *write_failure_;
        auto request = decode_frame(report);
        if (!request) {
            // Not HID++: nothing answers, but a device may take it (raw lighting reports).
            if (report.size() > 1) {
                if (auto* d = device_locked(report[1])) d->take_output_report(report);
            }
            return kIOReturnSuccess;
        }

        Fault* fault = nullptr;
        // The first matching rule wins, so the order in which rules were added matters.
        for (auto& f : faults_) {
            if (f.key.matches(*request)) {
                fault = &f;
                break;
            }
        }
        Fault applied;
        if (fault != nullptr) {
            // A copy is needed because the rule may be erased just below, which would leave the
            // pointer dangling.
            applied = *fault;
            // A times of 1 ends the rule with this use, larger values count down, and 0 leaves it
            // in place until clear_faults.
            if (fault->times == 1) {
                faults_.erase(faults_.begin() + (fault - faults_.data()));
            } else if (fault->times > 1) {
                --fault->times;
            }
            // Returns before the model sees the request, so a failed write changes no device
            // state.
            if (applied.fail_write) return *applied.fail_write;
        }

        // Without a matching rule `applied` is a default Fault, which changes nothing.
        auto emissions = handle_locked(*request);
        std::vector<std::pair<std::chrono::nanoseconds, Bytes>> out;
        bool has_reply = std::any_of(emissions.begin(), emissions.end(), [](const Emission& e) { return e.reply; });
        if (applied.error_code && !has_reply) {
            // The error needs a reply to replace. This blank one is put in front, and its frame is
            // overwritten in the loop.
            emissions.insert(emissions.begin(), Emission{{}, {}, true});
        }
        for (auto& e : emissions) {
            // Announcements pass through untouched; the fault changes replies only.
            if (!e.reply) {
                out.emplace_back(e.delay, encode_frame(e.frame));
                continue;
            }
            if (applied.drop) continue;
            Frame f = e.frame;
            if (applied.error_code) {
                f = applied.v10_error || v10_errors_locked(*request)
                        ? error_frame_10(*request, *applied.error_code)
                        : error_frame_20(*request, *applied.error_code, error_form_locked(request->dev));
            }
            // Set before reshape, so that a device index given by the fault takes precedence.
            if (const auto* direct = std::get_if<DeviceModel>(&model_); direct && direct->spec().answer_index) {
                f.dev = *direct->spec().answer_index;
            }
            f = reshape(f, applied);
            const auto delay = e.delay + applied.delay;
            // Placed before the reply with the same delay, so the stable sort below keeps it in
            // front.
            if (dj_reports_) out.emplace_back(delay, dj_report(f.dev));
            auto bytes = corrupt(encode_frame(f), applied.corrupt);
            // The copy is made after the corruption, so both reports are identical.
            if (applied.duplicate) out.emplace_back(delay, bytes);
            out.emplace_back(delay, std::move(bytes));
            // Repeats the reply as if it were meant for another program: with id 3, a b2 of 0x1A
            // becomes 0x13. Register answers and error frames are left out. The repeat is encoded
            // from the frame, so it escapes the corruption.
            if (foreign_software_id_ && !is_register_request(*request) && f.b1 != kError20 && f.b1 != kError10) {
                Frame repeat = f;
                repeat.b2 = static_cast<std::uint8_t>((f.b2 & 0xF0) | (*foreign_software_id_ & 0x0F));
                out.emplace_back(delay, encode_frame(repeat));
            }
        }
        // Reports go out in order of delay, those of one delay in the order made: the reply
        // before the announcements it starts.
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [delay, bytes] : out) {
            if (delay <= std::chrono::nanoseconds::zero()) {
                now.push_back(std::move(bytes));
            } else {
                pending_.emplace(at + delay, std::move(bytes));
                scheduled.push_back(at + delay);
            }
        }
        if (disconnect_after_) {
            // Counts this request too, so a value of 1 disconnects now. Reports that do not decode
            // and failed writes returned earlier and are not counted.
            if (*disconnect_after_ <= 1) {
                disconnect_after_.reset();
                disconnect = true;  // after this request's answers went out
            } else {
                --*disconnect_after_;
            }
        }
        // Copied under the lock and called after it, so the scheduler may itself use methods that
        // take mutex_.
        scheduler = scheduler_;
    }
    // Answers due now go out before the disconnect below, which makes send discard everything that
    // follows.
    deliver(std::move(now));
    if (scheduler) {
        for (auto at : scheduled) scheduler(at);
    }
    if (disconnect) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            disconnected_ = true;
            // Delayed answers are lost with the connection.
            pending_.clear();
            handler = on_disconnect_;
        }
        if (handler) handler();
    }
    return kIOReturnSuccess;
}

void SimNode::deliver(std::vector<Bytes> reports) {
    std::lock_guard order(delivery_mutex_);
    send(std::move(reports));
}

// Expects the caller to hold delivery_mutex_ but not mutex_, which it takes itself. After a
// disconnect the reports are dropped; without a sink they collect in outbox_ for take_output.
void SimNode::send(std::vector<Bytes> reports) {
    if (reports.empty()) return;
    std::function<void(Bytes)> sink;
    {
        std::lock_guard lock(mutex_);
        if (disconnected_) return;
        sink = sink_;
        if (!sink) {
            for (auto& r : reports) outbox_.push_back(std::move(r));
            return;
        }
    }
    // Runs outside mutex_ on a copy of the sink, so replacing the sink meanwhile does not affect
    // this batch.
    for (auto& r : reports) sink(std::move(r));
}

void SimNode::deliver_due() {
    // Taking the due reports and handing them on is one step, so that a report due earlier is
    // never overtaken by one taken later on another thread.
    std::lock_guard order(delivery_mutex_);
    std::vector<Bytes> due;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        // upper_bound includes reports due exactly now, so a call made at the time next_due gave
        // does deliver.
        auto end = pending_.upper_bound(now);
        for (auto it = pending_.begin(); it != end; ++it) due.push_back(std::move(it->second));
        pending_.erase(pending_.begin(), end);
    }
    send(std::move(due));
}

// The earliest waiting time, or nothing when no report is pending.
std::optional<runtime::Instant> SimNode::next_due() const {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->first;
}

std::vector<Bytes> SimNode::take_output() {
    std::lock_guard lock(mutex_);
    // Leaves the outbox empty, so each report is handed out once.
    return std::exchange(outbox_, {});
}

// Reports already collected in the outbox stay there for take_output; the new sink gets only later
// ones.
void SimNode::set_sink(std::function<void(Bytes)> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void SimNode::set_scheduler(std::function<void(runtime::Instant)> scheduler) {
    std::lock_guard lock(mutex_);
    scheduler_ = std::move(scheduler);
}

void SimNode::set_disconnect_handler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    on_disconnect_ = std::move(handler);
}

// Must be called without mutex_ held. True means that a frame existed, not that it arrived: send
// still drops it after a disconnect.
bool SimNode::push_notification(const std::optional<Frame>& frame) {
    if (!frame) return false;
    deliver({encode_frame(*frame)});
    return true;
}

// False when there is no such device or its model makes no event for the feature.
bool SimNode::notify(std::uint8_t dev, std::uint16_t feature_id, std::uint8_t function,
                     std::span<const std::uint8_t> params, Form form) {
    std::optional<Frame> frame;
    {
        std::lock_guard lock(mutex_);
        if (auto* d = device_locked(dev)) frame = d->event(dev, feature_id, function, params, form);
    }
    return push_notification(frame);
}

bool SimNode::wireless_status(std::uint8_t dev, std::uint8_t status, std::uint8_t request, std::uint8_t reason) {
    const std::array<std::uint8_t, 3> p{status, request, reason};
    return notify(dev, feature::kWirelessDeviceStatus, 0, p);
}

bool SimNode::battery_event(std::uint8_t dev, std::uint8_t percent, std::uint8_t level, std::uint8_t status) {
    const std::array<std::uint8_t, 3> p{percent, level, status};
    return notify(dev, feature::kUnifiedBattery, 0, p);
}

bool SimNode::wheel_movement(std::uint8_t dev, bool high_resolution, std::uint8_t periods, std::int16_t delta) {
    const auto d = static_cast<std::uint16_t>(delta);
    // The resolution flag and a four-bit period count share the first byte. High resolution with 3
    // periods and a delta of -1 gives 13 FF FF.
    const std::array<std::uint8_t, 3> p{static_cast<std::uint8_t>((high_resolution ? 0x10 : 0) | (periods & 0x0F)),
                                        static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d & 0xFF)};
    return notify(dev, feature::kHiResWheel, 0, p);
}

// Sends exactly the given ids, whatever is held or diverted; press_control is the way that follows
// the device's state. Zeros fill unused places.
bool SimNode::diverted_buttons(std::uint8_t dev, std::array<std::uint16_t, 4> control_ids) {
    std::array<std::uint8_t, 8> p{};
    for (std::size_t i = 0; i < 4; ++i) {
        p[2 * i] = static_cast<std::uint8_t>(control_ids[i] >> 8);
        p[2 * i + 1] = static_cast<std::uint8_t>(control_ids[i] & 0xFF);
    }
    return notify(dev, feature::kReprogControls5, 0, p, Form::Long);
}

bool SimNode::host_switch_press(std::uint8_t dev, std::uint8_t host) {
    // The host is added to the first id, so host 1 sends 0x00D2. No release follows; a test sends
    // that itself with four zeros.
    return diverted_buttons(dev, {static_cast<std::uint16_t>(0x00D1 + host), 0, 0, 0});
}

bool SimNode::connection(std::uint8_t slot) {
    std::optional<Frame> frame;
    {
        std::lock_guard lock(mutex_);
        // A direct device has no slots, so the frame stays empty and the result is false.
        if (auto* r = std::get_if<ReceiverModel>(&model_)) frame = r->connection(slot);
    }
    return push_notification(frame);
}

bool SimNode::set_slot_online(std::uint8_t slot, bool online, bool announce) {
    {
        std::lock_guard lock(mutex_);
        auto* r = std::get_if<ReceiverModel>(&model_);
        // Slots are numbered 1 to 6 but stored from 0; the range test must come before the lookup,
        // and an empty slot is refused.
        if (r == nullptr || slot < 1 || slot > 6 || !r->spec().slots[slot - 1]) return false;
        r->spec().slots[slot - 1]->online = online;
    }
    // Runs after the lock is released because connection takes it again. The online state has
    // changed even if the announcement fails.
    return !announce || connection(slot);
}

// Sends the bytes as given, without encoding or faults, so a test can inject any report.
void SimNode::emit(Bytes report, std::chrono::nanoseconds delay) {
    if (delay <= std::chrono::nanoseconds::zero()) {
        deliver({std::move(report)});
        return;
    }
    std::function<void(runtime::Instant)> scheduler;
    runtime::Instant at;
    {
        std::lock_guard lock(mutex_);
        at = clock_->now() + delay;
        pending_.emplace(at, std::move(report));
        scheduler = scheduler_;
    }
    // Without a scheduler the report waits in pending_ until someone calls deliver_due.
    if (scheduler) scheduler(at);
}

bool SimNode::enter_passkey(std::string_view digits) {
    std::optional<std::vector<Emission>> emissions;
    {
        std::lock_guard lock(mutex_);
        if (auto* r = std::get_if<ReceiverModel>(&model_)) emissions = r->enter_passkey(digits);
    }
    // Empty both for a direct device and when the receiver declines the digits.
    if (!emissions) return false;
    for (auto& e : *emissions) emit(encode_frame(e.frame), e.delay);
    return true;
}

// Goes to the end of the list, so an earlier rule matching the same request is used first.
void SimNode::add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void SimNode::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Fails every write with this code until it is cleared with nullopt; it is checked before the
// fault rules, so none is used up.
void SimNode::set_write_failure(std::optional<IOReturn> code) {
    std::lock_guard lock(mutex_);
    write_failure_ = code;
}

void SimNode::disconnect_after(std::optional<std::size_t> count) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Zero disconnects at once instead of after a request; nullopt cancels a running
        // countdown.
        if (count && *count == 0) {
            disconnected_ = true;
            handler = on_disconnect_;
        } else {
            disconnect_after_ = count;
        }
    }
    // Called after the lock is released, and only when a handler was set and the disconnect
    // happened here.
    if (handler) handler();
}

// Only the low four bits are used in the repeats; nullopt turns them off.
void SimNode::set_foreign_repeats(std::optional<std::uint8_t> software_id) {
    std::lock_guard lock(mutex_);
    foreign_software_id_ = software_id;
}

void SimNode::set_dj_reports(bool on) {
    std::lock_guard lock(mutex_);
    dj_reports_ = on;
}

bool SimNode::disconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
}

std::vector<LoggedRequest> SimNode::requests() const {
    std::lock_guard lock(mutex_);
    return log_.snapshot();
}

void SimNode::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// The callback runs with mutex_ held, so it should work through the reference and not call the
// node's locking methods. On a direct device nothing is called.
void SimNode::with_receiver(const std::function<void(ReceiverModel&)>& fn) {
    std::lock_guard lock(mutex_);
    if (auto* r = std::get_if<ReceiverModel>(&model_)) fn(*r);
}

// As with with_receiver, the reference is for use inside the callback only; the result tells
// whether the device was found.
bool SimNode::with_device(std::uint8_t dev, const std::function<void(DeviceModel&)>& fn) {
    std::lock_guard lock(mutex_);
    auto* d = device_locked(dev);
    if (d == nullptr) return false;
    fn(*d);
    return true;
}

}  // namespace quilmet::platform::sim::hidpp
