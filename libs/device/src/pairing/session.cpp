/*
 * Runs a pairing session from finding the receiver to cleaning up after it, and tells the watcher
 * about its progress through events. run_pairing_session locates and locks the receiver;
 * run_pairing_session_on then listens to it, opens it for pairing and loops over commands, reports
 * and timers. on_notification interprets each report in the light of the current Phase and says
 * whether the session ends. Unifying stays in one phase, while Bolt goes from discovery to pairing
 * when a Pair command arrives. Success or failure, a session that got its receiver passes through
 * the same cleanup.
 */
#include "quilmet/device/pairing/session.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_map>
#include <vector>

#include "quilmet/device/pairing/registers.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/pairing_notification.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/select.hpp"

namespace quilmet::device {

namespace {

using Outcome = std::optional<PairingSessionError>;  // none: a device was paired

// Shared by the loop, which switches the phase, and on_notification, which fills `discovered` and
// uses `auth` to choose the form of a passkey request.
struct Phase {
    PairingPhase kind = PairingPhase::UnifyingPairing;
    std::unordered_map<std::uint16_t, PairingCandidate> discovered;  // BoltDiscovery only
    std::uint8_t auth = 0;                                           // BoltPairing only
};

// The 17 bytes from byte 3 as decimal numbers; a passkey request's digit bytes (4..9) are not
// written out.
std::string notification_payload(const hidpp::NotificationBytes& r, std::uint8_t sub_id) {
    std::vector<std::string> shown;
    for (std::size_t k = 3; k < 20; ++k) {
        // For sub id 0x4D the output is byte 3, six asterisks, then bytes 10 to 19.
        const bool secret = sub_id == 0x4D && k >= 4 && k <= 9;
        shown.push_back(secret ? std::string("*") : std::to_string(r[k]));
    }
    return fmt::format("[{}]", fmt::join(shown, ", "));
}

// 1..6 ASCII decimal digits, and their value.
std::optional<std::uint32_t> passkey_value(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    // The length is not limited here; up to nine digits are sure to fit in 32 bits. Leading zeros
    // are lost, "000042" giving 42, so callers that show the passkey need the text as well.
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

void send_event(runtime::UnboundedSender<PairingEvent>& events, PairingEvent event) {
    (void)events.send(std::move(event));  // the watcher has gone: discarded
}

// A session opens in UnifyingPairing or BoltDiscovery; BoltPairing is reached later, by a command.
hidpp::ShortRegisterValue opening_value(PairingPhase kind) {
    return kind == PairingPhase::UnifyingPairing ? kUnifyingOpenLock : kBoltStartDiscovery;
}

asio::awaitable<Result<void, PairingSessionError>> write_cancel(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                PairingPhase kind) {
    // The cancel has to go to the register that the current phase was started through. The
    // Unifying case leaves the switch so that the function returns a write on every path.
    switch (kind) {
    case PairingPhase::BoltDiscovery:
        return write_pairing_register(std::move(channel), kRegisterBoltDiscovery, kBoltCancelDiscovery);
    case PairingPhase::BoltPairing:
        return write_long_register(std::move(channel), kRegisterBoltPairing, kBoltCancelPairing);
    case PairingPhase::UnifyingPairing:
        break;
    }
    return write_pairing_register(std::move(channel), kRegisterUnifyingPairingLock, kUnifyingCloseLock);
}

// A node that left the bus sends nothing more and its feed stays open; only its transport tells.
bool receiver_channel_gone(const hidpp::HidppChannel& channel) {
    const auto& transport = channel.transport();
    return transport == nullptr || !transport->is_connected();
}

// What one notification does to the session: nothing (keep waiting) or its end.
std::optional<Outcome> on_notification(const hidpp::HidppMessage& message, Phase& phase,
                                       runtime::UnboundedSender<PairingEvent>& events) {
    // The two optionals mean different things: an empty outer one keeps the session waiting, while
    // Outcome() is a filled outer one with no error inside and ends it as paired.
    const hidpp::NotificationBytes r(message);
    const std::uint8_t sub_id = r[2];
    if (log::enabled(log::Level::Trace, kPairingTarget)) {
        log::write(log::Level::Trace, kPairingTarget, "pairing notification",
                   {{"sub_id", fmt::format("0x{:02x}", sub_id)}, {"payload", notification_payload(r, sub_id)}});
    }
    // Byte 4 is the error code in the notifications that use this helper; zero means no error.
    const auto device_error = [&]() -> std::optional<Outcome> {
        if (r[4] != 0) return Outcome(PairingSessionError::Device{r[4]});
        return std::nullopt;
    };
    switch (sub_id) {
    case 0x41:
        // Counts as success for Unifying alone; Bolt reports its success through 0x54. Bit 0x40 of
        // byte 4 must be clear: 0x21 ends the session as paired, 0x61 is ignored.
        if (phase.kind == PairingPhase::UnifyingPairing && (r[4] & 0x40) == 0) {
            send_event(events, PairingEvent{PairingEvent::Paired{r[1]}});
            return Outcome();
        }
        return std::nullopt;
    case 0x4A:
        // The error code is looked at before the lock bit, so a lock that closes because of an
        // error ends as Device and not as Timeout.
        if (auto e = device_error()) return e;
        if ((r[3] & 0x01) != 0) return std::nullopt;  // the lock is open
        return Outcome(PairingSessionError::Timeout{});
    case 0x4D: {
        std::string digits = r.passkey_digits();
        const auto value = passkey_value(digits);
        // Digits that cannot be parsed end the session, since the user would have nothing usable
        // to enter.
        if (!value) return Outcome(PairingSessionError::MalformedNotification{kPasskeyDigitsField});
        PasskeyEntry entry;
        // Bit 0 of the auth byte, kept from the Pair command, selects typed digits; otherwise the
        // digits go out together with a click sequence. The session goes on waiting, as the
        // request is only a step on the way.
        if (phase.kind == PairingPhase::BoltPairing && (phase.auth & 0x01) != 0) {
            entry.value = PasskeyEntry::KeyboardPasskey{std::move(digits)};
        } else {
            entry.value = PasskeyEntry::MousePasskey{std::move(digits), passkey_click_sequence(*value)};
        }
        send_event(events, PairingEvent{PairingEvent::PasskeyRequested{std::move(entry)}});
        return std::nullopt;
    }
    case 0x4F: {
        if (phase.kind != PairingPhase::BoltDiscovery) return std::nullopt;
        const std::uint8_t part = r[5];
        if (part != 0 && part != 1) return std::nullopt;
        // A device is announced in two parts that share the 16-bit key at byte 3. The first part
        // to arrive creates the entry, the other completes it: part 0 brings kind, auth and
        // address, part 1 the name.
        auto& candidate = phase.discovered[r.le16(3)];
        if (part == 0) {
            candidate.kind_byte = r[7];
            candidate.auth = r[18];
            candidate.address = r.address(10);
        } else {
            candidate.name = r.discovered_name_lossy();
        }
        if (auto found = discovered_device_from_pairing_info(candidate)) {
            send_event(events, PairingEvent{PairingEvent::DeviceFound{std::move(*found)}});
        }
        return std::nullopt;
    }
    case 0x53:
        // Here a zero error code just means to keep waiting; success is left to 0x54.
        return device_error();
    case 0x54:
        if (auto e = device_error()) return e;
        // Byte 3 equal to 2 means that pairing is done, with the slot in byte 11. Other values are
        // intermediate and leave the session running.
        if (r[3] == 2) {
            send_event(events, PairingEvent{PairingEvent::Paired{r[11]}});
            return Outcome();
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// The receiver has left. While the session waits, its transport shows that only once the reader
// has passed on every report that came before the removal (a failed write of the session's own
// ends the session by itself), so what the receiver said last is queued here: it is handled
// first, in order, and a success among it still ends the session as paired.
Outcome on_receiver_gone(runtime::Receiver<hidpp::HidppMessage>& reports, Phase& phase,
                         runtime::UnboundedSender<PairingEvent>& events) {
    for (;;) {
        auto report = reports.try_recv();
        if (!report) return Outcome(PairingSessionError::Hid{std::string(kReceiverChannelClosedText)});
        if (auto end = on_notification(*report, phase, events)) return std::move(*end);
    }
}

}  // namespace

std::string_view pairing_phase_text(PairingPhase phase) {
    switch (phase) {
    case PairingPhase::BoltDiscovery: return "Bolt discovery";
    case PairingPhase::BoltPairing: return "Bolt pairing";
    case PairingPhase::UnifyingPairing: break;
    }
    return "Unifying pairing";
}

asio::awaitable<Result<void, PairingSessionError>> run_pairing_session(
    std::optional<std::string> receiver_uid, std::shared_ptr<hid::HidBackend> backend,
    runtime::Receiver<PairingCommand> commands, runtime::UnboundedSender<PairingEvent> events, HostLockPlace place) {
    // Must be read before `place` is moved into the lookup. The clock is used by reference for the
    // whole session, so it has to outlive it.
    const runtime::Clock& clock = *place.clock;
    ReceiverSelector target{ReceiverSelector::PairingTarget{std::move(receiver_uid)}};
    auto lookup = locate_receiver(std::move(backend), std::move(target), std::move(place));
    auto located = co_await std::move(lookup);
    if (!located) {
        // run_pairing_session_on sends its own PairingFailed but is not reached on this path, so
        // the event is sent here.
        send_event(events, PairingEvent{PairingEvent::PairingFailed{located.error()}});
        co_return err(std::move(located).error());
    }
    auto session = run_pairing_session_on(std::move(*located), std::move(commands), std::move(events), clock);
    co_return co_await std::move(session);
}

asio::awaitable<Result<void, PairingSessionError>> run_pairing_session_on(LocatedReceiver receiver,
                                                                          runtime::Receiver<PairingCommand> commands,
                                                                          runtime::UnboundedSender<PairingEvent> events,
                                                                          const runtime::Clock& clock) {
    auto channel = std::move(receiver.channel);
    auto [reports_tx, reports] = runtime::unbounded_channel<hidpp::HidppMessage>();
    // The listener is in place before notifications are turned on, so that the first ones are not
    // lost.
    auto feed = hidpp::register_listener(*channel, std::make_shared<ReceiverMessageForwarder>(std::move(reports_tx)));

    Phase phase;
    phase.kind = receiver.family == ReceiverFamily::Unifying ? PairingPhase::UnifyingPairing : PairingPhase::BoltDiscovery;

    Outcome outcome;
    auto turn_on = write_pairing_register(channel, kRegisterNotifications, kNotificationsOn);
    auto notifications_on = co_await std::move(turn_on);
    // From here on a failed write only fills `outcome`: it skips the remaining steps and the loop
    // but still goes through the cleanup.
    if (!notifications_on) outcome = notifications_on.error();
    if (!outcome) {
        const std::uint8_t address =
            phase.kind == PairingPhase::UnifyingPairing ? kRegisterUnifyingPairingLock : kRegisterBoltDiscovery;
        auto open = write_pairing_register(channel, address, opening_value(phase.kind));
        auto opened = co_await std::move(open);
        if (!opened) outcome = opened.error();
    }

    if (!outcome) {
        send_event(events, PairingEvent{PairingEvent::Started{}});
        // Set once for the whole session; neither reports nor a Pair command extend it.
        const runtime::Instant deadline = clock.now() + kPairingSessionTimeout;
        for (;;) {
            // Checked at the start of every round. The check timer below makes sure that a round
            // starts even when the receiver is silent.
            if (receiver_channel_gone(*channel)) {
                outcome = on_receiver_gone(reports, phase, events);
                break;
            }
            bool timed_out = false;
            bool check_due = false;
            // The outer optional tells whether this case fired, the inner one is empty when the
            // channel has closed.
            std::optional<std::optional<PairingCommand>> command;
            std::optional<std::optional<hidpp::HidppMessage>> report;
            runtime::Select select;
            select.timer(clock, deadline, [&] { timed_out = true; });
            const runtime::Instant check_at = clock.now() + kReceiverCheckInterval;
            // A check due at or after the deadline is left out, as the deadline timer ends the
            // wait by then.
            if (check_at < deadline) select.timer(clock, check_at, [&] { check_due = true; });
            select.recv(commands, [&](std::optional<PairingCommand> c) { command = std::move(c); });
            select.recv(reports, [&](std::optional<hidpp::HidppMessage> m) { report = std::move(m); });
            co_await select.async_wait(runtime::SelectOrder::Random, asio::use_awaitable);

            if (timed_out) {
                outcome = PairingSessionError::Timeout{};
                break;
            }
            if (check_due) continue;
            if (command) {
                auto* pair = *command ? std::get_if<PairingCommand::Pair>(&(*command)->value) : nullptr;
                if (pair == nullptr) {  // Cancel, or the command channel closed
                    outcome = PairingSessionError::Cancelled{};
                    break;
                }
                if (phase.kind == PairingPhase::UnifyingPairing) {
                    outcome = PairingSessionError::UnsupportedCommand{};
                    break;
                }
                // The phase changes before the write, so that a passkey request answering it sees
                // the new auth, and a failed write is cancelled as a pairing and not as a
                // discovery.
                phase.discovered.clear();
                phase.kind = PairingPhase::BoltPairing;
                phase.auth = pair->device.auth;
                auto pair_write = write_long_register(channel, kRegisterBoltPairing, bolt_pair_value(pair->device));
                auto paired = co_await std::move(pair_write);
                if (!paired) {
                    outcome = paired.error();
                    break;
                }
                continue;
            }
            // With the other cases ruled out, the wait must have ended with a report; `report` is
            // dereferenced without a check, so a new select case needs its own branch above.
            if (!*report) {
                outcome = PairingSessionError::Hid{std::string(kReceiverChannelClosedText)};
                break;
            }
            if (auto end = on_notification(**report, phase, events)) {
                if (!*end) break;  // paired
                outcome = std::move(*end);
                break;
            }
        }
    }

    // Needed only on failure, as a paired session has nothing left to cancel. A failed cancel is
    // merely logged, so the first error remains the result.
    if (outcome) {
        auto cancel = write_cancel(channel, phase.kind);
        auto cancelled = co_await std::move(cancel);
        if (!cancelled) {
            log::debug(kPairingTarget, "cancel write failed",
                       {{"phase", std::string(pairing_phase_text(phase.kind))},
                        {"e", fmt::format("{:?}", cancelled.error())}});
        }
    }
    phase = Phase{};
    feed.release();
    // Sent after success as well, while the host lock is still held.
    auto turn_off = hidpp::write_short_register(channel, hidpp::kReceiverIndex, kRegisterNotifications, kNotificationsOff);
    (void)co_await std::move(turn_off);  // ignored entirely
    // The session's channel reference goes before the lock, so that another process does not get
    // the lock while this one is still using the receiver.
    channel.reset();
    receiver.lock = HostLock{};

    if (!outcome) co_return ok;
    // Sent last, so a watcher that reacts by starting a new session finds the lock already given
    // back. Paired, in contrast, goes out before the cleanup.
    send_event(events, PairingEvent{PairingEvent::PairingFailed{*outcome}});
    co_return err(std::move(*outcome));
}

}  // namespace quilmet::device
