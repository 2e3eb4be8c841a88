#pragma once
// Removing the device in one receiver slot from the receiver's pairings: the receiver the route
// names is located (its host lock held), its unpair register written once, and the channel then
// the lock released, whatever the write's outcome. Success means only that the receiver answered
// the write. The caller holds the exclusive receiver access around it.

#include <asio/awaitable.hpp>

#include <memory>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/host_lock.hpp"
#include "quilmet/device/pairing/error.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

// ReceiverNotFound for a Direct or RawHid route, with no node enumerated; else the lookup's
// error or the write's Register error.
asio::awaitable<Result<void, PairingSessionError>> unpair_receiver_device(std::shared_ptr<hid::HidBackend> backend,
                                                                          const core::hid::DeviceRoute& route,
                                                                          HostLockPlace place = {});

}  // namespace quilmet::device
