/*
 * Removes a paired device by writing its slot to the receiver it is paired with. The route
 * supplies the slot, family and receiver uid; locate_receiver finds and locks that receiver, and
 * the family decides between a short and a long register write.
 */
#include "quilmet/device/pairing/unpair.hpp"

#include "quilmet/device/pairing/lookup.hpp"
#include "quilmet/device/pairing/registers.hpp"

namespace quilmet::device {

asio::awaitable<Result<void, PairingSessionError>> unpair_receiver_device(std::shared_ptr<hid::HidBackend> backend,
                                                                          const core::hid::DeviceRoute& route,
                                                                          HostLockPlace place) {
    using Route = core::hid::DeviceRoute;
    std::uint8_t slot = 0;
    ReceiverSelector::ByRoute selector;
    if (const auto* bolt = route.get_if<Route::Bolt>()) {
        slot = bolt->slot;
        selector = {ReceiverFamily::Bolt, bolt->receiver_uid};
    } else if (const auto* unifying = route.get_if<Route::Unifying>()) {
        slot = unifying->slot;
        selector = {ReceiverFamily::Unifying, unifying->receiver_uid};
    } else {
        // Other routes do not lead through a receiver, so they fail before any node is opened.
        co_return err(PairingSessionError::ReceiverNotFound{});
    }

    ReceiverSelector by_route{std::move(selector)};
    auto lookup = locate_receiver(std::move(backend), std::move(by_route), std::move(place));
    auto located = co_await std::move(lookup);
    if (!located) co_return err(std::move(located).error());
    // Kept as a local so that the host lock is held until the write has finished.
    LocatedReceiver receiver = std::move(*located);
    auto channel = std::move(receiver.channel);
    auto written = receiver.family == ReceiverFamily::Unifying
                       ? write_pairing_register(std::move(channel), kRegisterUnifyingPairingLock, unifying_unpair_value(slot))
                       : write_long_register(std::move(channel), kRegisterBoltPairing, bolt_unpair_value(slot));
    // Success means that the register write succeeded; no notification from the receiver is
    // awaited.
    auto result = co_await std::move(written);
    // The write's coroutine held the last channel reference; the lock goes with `receiver`.
    co_return result;
}

}  // namespace quilmet::device
