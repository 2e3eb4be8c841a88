#pragma once
// One simulated HID++ node: a receiver model (slots 1-6) or a direct device model (index 0xFF),
// with the fault switches, the timestamped request log and the delivery of its input reports.
//
//   auto node = std::make_shared<SimNode>(bolt_spec, clock);
//   node->write(bytes);          // a report was written: answers go to the sink (or the outbox)
//   clock.advance(200ms);
//   node->deliver_due();         // delayed answers and announcements whose time has come
//   node->take_output();         // without a sink: every delivered report, in order
//
// Thread-safe. Reports are handed to the sink outside the node's lock, on the thread that wrote
// the request, called deliver_due or pushed the notification; the sink must not call back into
// the node.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quilmet/platform/hid.hpp"
#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/sim/hidpp/device_model.hpp"
#include "quilmet/platform/sim/hidpp/frame.hpp"
#include "quilmet/platform/sim/hidpp/receiver_model.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::platform::sim::hidpp {

// Which written requests a fault applies to: device index, byte 1, byte 2 under a mask and,
// optionally, the first three parameters.
struct RequestKey {
    std::uint8_t dev = 0;
    std::uint8_t b1 = 0;
    std::uint8_t b2 = 0;
    std::uint8_t b2_mask = 0xFF;
    std::optional<std::array<std::uint8_t, 3>> params{};

    // A HID++ 2.0 function of a feature index, whatever the software id.
    static RequestKey feature(std::uint8_t dev, std::uint8_t feature_index, std::uint8_t function,
                              std::optional<std::array<std::uint8_t, 3>> params = std::nullopt);
    // A HID++ 1.0 register request (sub id 0x80..0x83).
    static RequestKey reg(std::uint8_t dev, std::uint8_t sub_id, std::uint8_t address,
                          std::optional<std::array<std::uint8_t, 3>> params = std::nullopt);
    bool matches(const Frame& request) const;
};

enum class AnswerForm : std::uint8_t { Natural, Short, Long, Other };
enum class Corruption : std::uint8_t {
    None,
    Truncate,     // the report is cut to 5 bytes
    BadReportId,  // report id 0x12
    FlipParams,   // every parameter byte inverted
};

// What happens to the answer of a matching request. Several switches combine: the reply is
// replaced by an error frame, reshaped (form, ids, page), corrupted, doubled and delayed, in
// that order, unless it is dropped or the write fails.
struct Fault {
    RequestKey key{};
    unsigned times = 0;                        // matching requests it applies to; 0: every one
    std::optional<IOReturn> fail_write{};      // the transport write fails with this code, nothing answers
    bool drop = false;                         // no answer (the request times out)
    std::optional<std::uint8_t> error_code{};  // answer with an error frame of this code
    AnswerForm form = AnswerForm::Natural;
    std::optional<std::uint8_t> software_id{};   // low nibble of byte 2 of the answer
    std::optional<std::uint8_t> device_index{};  // byte 1 of the answer
    std::optional<std::uint8_t> page{};          // first parameter of the answer
    Corruption corrupt = Corruption::None;
    bool duplicate = false;  // answer twice
    std::chrono::nanoseconds delay{0};
    // With error_code: the HID++ 1.0 frame (0x8F) whatever the request, as a receiver answers
    // for a paired device it cannot reach.
    bool v10_error = false;
};

struct LoggedRequest {
    runtime::Instant at;
    Bytes bytes;  // as written, report id first
};

inline std::size_t record_bytes(const LoggedRequest& r) { return sizeof(LoggedRequest) + heap_bytes(r.bytes); }

class SimNode {
  public:
    SimNode(ReceiverSpec receiver, std::shared_ptr<const runtime::Clock> clock);
    SimNode(DeviceSpec direct, std::shared_ptr<const runtime::Clock> clock);
    SimNode(const SimNode&) = delete;
    SimNode& operator=(const SimNode&) = delete;

    // --- bytes in, bytes out
    // A report was written; the write's return code.
    IOReturn write(std::span<const std::uint8_t> report);
    // Delivers the delayed reports due at the clock's now.
    void deliver_due();
    // The earliest time a delayed report is due.
    std::optional<runtime::Instant> next_due() const;
    // Without a sink, delivered reports queue here.
    std::vector<Bytes> take_output();
    void set_sink(std::function<void(Bytes)> sink);
    // Told the due time of every delayed report as it is scheduled.
    void set_scheduler(std::function<void(runtime::Instant)> scheduler);
    // Called once when the node disconnects (disconnect_after).
    void set_disconnect_handler(std::function<void()> handler);

    // --- notifications (software id 0); false when the device or feature does not exist
    bool notify(std::uint8_t dev, std::uint16_t feature_id, std::uint8_t function,
                std::span<const std::uint8_t> params, Form form = Form::Short);
    bool wireless_status(std::uint8_t dev, std::uint8_t status, std::uint8_t request, std::uint8_t reason);
    bool battery_event(std::uint8_t dev, std::uint8_t percent, std::uint8_t level, std::uint8_t status);
    bool wheel_movement(std::uint8_t dev, bool high_resolution, std::uint8_t periods, std::int16_t delta);
    bool diverted_buttons(std::uint8_t dev, std::array<std::uint16_t, 4> control_ids);
    // An Easy-Switch key press of host 0..2 (control 0x00D1 + host, as a diverted button).
    bool host_switch_press(std::uint8_t dev, std::uint8_t host);
    // A reprogrammable control goes down or up. A diverted control notifies the held diverted
    // controls; one with analytics key events on sends its analytics event; true when a
    // notification went out.
    bool press_control(std::uint8_t dev, std::uint16_t cid);
    bool release_control(std::uint8_t dev, std::uint16_t cid);
    // Pointer movement: a 0x1B04 raw XY notification while a held control is diverted with raw XY
    // reporting on, else native movement that sends nothing here (false).
    bool raw_xy_movement(std::uint8_t dev, std::int16_t dx, std::int16_t dy);
    // A diverted thumb wheel turns (rotation, status 0..3, or a tap); false while it reports natively.
    bool thumbwheel_rotation(std::uint8_t dev, std::int16_t rotation, std::uint8_t status = 0,
                             bool tap = false);
    // The device is switched off and on: every control and the thumb wheel are native again, and
    // it broadcasts its reconnection (0x1D4B).
    bool power_cycle(std::uint8_t dev);
    // The receiver's 0x41 connection notification for a paired slot, from its current state.
    bool connection(std::uint8_t slot);
    // Changes a slot's link state and, with `announce`, sends its connection notification.
    bool set_slot_online(std::uint8_t slot, bool online, bool announce = true);
    // Any report, now or later.
    void emit(Bytes report, std::chrono::nanoseconds delay = {});
    // A receiver's pairing that waits for its passkey gets it typed; false when none waits.
    bool enter_passkey(std::string_view digits);

    // --- fault switches
    void add_fault(Fault fault);
    void clear_faults();
    // Every write fails with this code (nullopt: writes succeed).
    void set_write_failure(std::optional<IOReturn> code);
    // After answering `count` more requests the node disconnects; later writes fail.
    void disconnect_after(std::optional<std::size_t> count);
    bool disconnected() const;

    // --- traffic real nodes carry besides the answers, which the stack must ignore
    // Every HID++ 2.0 reply is repeated once more with this software id, as when another program
    // on the host talks to the device (nullopt: no repeats).
    void set_foreign_repeats(std::optional<std::uint8_t> software_id);
    // Every answer is preceded by a 15-byte DJ report (report id 0x20) from the answering index.
    void set_dj_reports(bool on);

    // --- request log: the newest kRequestLogLimit writes
    std::vector<LoggedRequest> requests() const;
    void clear_requests();

    // --- model state, under the node's lock
    bool is_receiver() const;
    void with_receiver(const std::function<void(ReceiverModel&)>& fn);
    // The device model at `dev` (a slot, or 0xFF for a direct device); false when there is none.
    bool with_device(std::uint8_t dev, const std::function<void(DeviceModel&)>& fn);

  private:
    struct Pending {
        runtime::Instant at;
        Bytes bytes;
    };
    DeviceModel* device_locked(std::uint8_t dev);
    std::vector<Emission> handle_locked(const Frame& request);
    bool v10_errors_locked(const Frame& request);
    Form error_form_locked(std::uint8_t dev);
    void deliver(std::vector<Bytes> reports);
    void send(std::vector<Bytes> reports);
    bool push_notification(const std::optional<Frame>& frame);
    bool move_control(std::uint8_t dev, std::uint16_t cid, bool down);

    std::shared_ptr<const runtime::Clock> clock_;
    std::mutex delivery_mutex_;  // taken before mutex_, never inside it
    mutable std::mutex mutex_;
    std::variant<ReceiverModel, DeviceModel> model_;
    std::vector<Fault> faults_;
    std::optional<IOReturn> write_failure_;
    std::optional<std::size_t> disconnect_after_;
    bool disconnected_ = false;
    std::optional<std::uint8_t> foreign_software_id_;
    bool dj_reports_ = false;
    BoundedLog<LoggedRequest> log_{kRequestLogLimit};
    std::multimap<runtime::Instant, Bytes> pending_;
    std::vector<Bytes> outbox_;
    std::function<void(Bytes)> sink_;
    std::function<void(runtime::Instant)> scheduler_;
    std::function<void()> on_disconnect_;
};

}  // namespace quilmet::platform::sim::hidpp
