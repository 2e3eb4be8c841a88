#pragma once
// Finding the one receiver that pairing or an unpair talks to: the HID++ candidate nodes are
// enumerated and opened afresh (the inventory's channels are not used), and the receiver's
// cross-process host lock is taken so that its registers can be written.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/device/host_lock.hpp"
#include "quilmet/device/pairing/error.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

enum class ReceiverFamily : std::uint8_t { Bolt = 0, Unifying = 1 };

// The family of a known receiver product id (0xC548 Bolt, the other ten Unifying); none for any
// other product.
std::optional<ReceiverFamily> receiver_family(std::uint16_t product_id);

struct ReceiverSelector {
    // The receiver a pairing session was started for. Without a uid the first known receiver is
    // taken; with one, only a Bolt receiver of that uid.
    struct PairingTarget {
        std::optional<std::string> receiver_uid;
    };
    // The receiver a Bolt or Unifying route names.
    struct ByRoute {
        ReceiverFamily family = ReceiverFamily::Bolt;
        std::string receiver_uid;
    };
    std::variant<PairingTarget, ByRoute> value;
};

// Owned by the caller. Released in the order channel, then lock (the reverse of declaration).
struct LocatedReceiver {
    HostLock lock;  // holds no file when the lock folder was unusable
    std::shared_ptr<hidpp::HidppChannel> channel;
    ReceiverFamily family = ReceiverFamily::Bolt;
};

// Equal length, and equal bytes once ASCII upper-case letters are folded to lower case.
bool receiver_uid_matches(std::string_view read, std::string_view wanted);

// Hid (an enumeration or a channel open failed: the lookup ends there), ReceiverNotFound, or
// Register with kHostLockHeldText when the matching receiver's lock stayed held for 8 s. A node
// whose lock is busy for the first 8 s (around the uid read) is passed over. Logs nothing itself.
// `place` names the lock folder and the clock of the lock's waits.
asio::awaitable<Result<LocatedReceiver, PairingSessionError>> locate_receiver(std::shared_ptr<hid::HidBackend> backend,
                                                                             ReceiverSelector selector,
                                                                             HostLockPlace place = {});

}  // namespace quilmet::device
