#pragma once
// The receiver helpers: the unique id texts of Unifying and Bolt receivers and the trigger that
// makes a receiver announce its paired devices. All address the receiver itself (0xFF).

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hidpp {

inline constexpr std::uint8_t kRegisterReceiverConnection = 0x02;
inline constexpr std::uint8_t kRegisterUnifyingPairing = 0xB5;
inline constexpr std::uint8_t kUnifyingUidPage = 0x03;
inline constexpr std::uint8_t kRegisterBoltUid = 0xFB;

// Long register 0xB5 page 0x03 (the reply must echo the page): 8 upper-case hex digits of reply
// bytes 1..4.
asio::awaitable<Result<std::string, ReceiverError>> read_unifying_receiver_uid(std::shared_ptr<HidppChannel> channel);

// Long register 0xFB, no page check: all 16 reply bytes, which must be valid UTF-8, kept whole.
// The text holds NUL bytes: use its size, never c_str().
asio::awaitable<Result<std::string, ReceiverError>> read_bolt_receiver_uid(std::shared_ptr<HidppChannel> channel);

// Writes short register 0x02 = 02 00 00; the ack is success. The announcements that follow
// reach the channel's listeners. Callers bound it with with_deadline_write_first.
asio::awaitable<Result<void, RegisterError>> trigger_device_arrival(std::shared_ptr<HidppChannel> channel);

// The trigger whose `timeout` starts when it is sent: a retry after an unanswered trigger parks
// behind that one's late-reply window first, and would otherwise spend its budget waiting.
// A time-out is Channel(Timeout).
asio::awaitable<Result<void, RegisterError>> trigger_device_arrival_timed_from_send(
    std::shared_ptr<HidppChannel> channel, Duration timeout);

}  // namespace quilmet::hidpp
