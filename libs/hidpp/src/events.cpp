/*
 * Connects listeners to a channel and takes them out again. register_listener puts a listener in
 * the channel's registry under a fresh id and returns a token made from the registry and that id;
 * remove_event_subscription removes by the same id. subscribe_receiver_events builds on this with
 * a decoder chosen by receiver model.
 */
#include "quilmet/hidpp/events.hpp"

#include "quilmet/core/hid/route.hpp"

namespace quilmet::hidpp {

namespace {

// The listener and the returned subscription share one list. The channel is needed for registering
// first, so it is moved into the result last.
template <class E, class Decoder>
ReceiverSubscription<E> receiver_subscription(std::shared_ptr<HidppChannel> channel, Decoder decode) {
    auto list = std::make_shared<SubscriberList<E>>();
    auto token = register_listener(*channel, std::make_shared<ReceiverListener<E>>(list, decode));
    return ReceiverSubscription<E>{std::make_shared<EventSubscription>(std::move(token)), std::move(list),
                                   std::move(channel)};
}
}  // namespace

void remove_event_subscription(const std::weak_ptr<ListenerRegistry>& registry, std::uint32_t id) {
    // The registry may already be gone, in which case there is nothing left to remove.
    auto strong = registry.lock();
    if (!strong) return;
    // Released here, with the registry unlocked: its list may close queues.
    auto removed = strong->remove(id);
}

void drop_event_subscription(EventSubscription token) {
    token.release();
}

EventSubscription register_listener(HidppChannel& channel, std::shared_ptr<EventListener> listener) {
    // The atomic increment gives registrations from different threads different ids.
    const std::uint32_t id = channel.next_listener_id.fetch_add(1, std::memory_order_relaxed);
    channel.listeners()->insert(id, std::move(listener));
    return EventSubscription(channel.listeners(), id);
}

std::optional<ReceiverEventSubscription> subscribe_receiver_events(std::shared_ptr<HidppChannel> channel) {
    // nullopt means this is no known receiver, and nothing has been registered.
    if (channel->vendor_id() != core::hid::LOGITECH_VENDOR_ID) return std::nullopt;
    const core::hid::KnownReceiver* row = core::hid::find_known_receiver(channel->product_id());
    if (row == nullptr) return std::nullopt;
    if (row->unifying)
        return ReceiverEventSubscription{receiver_subscription<UnifyingConnectionEvent>(
            std::move(channel), &decode_unifying_connection_event)};
    return ReceiverEventSubscription{
        receiver_subscription<ReceiverPairingNotification>(std::move(channel), &decode_bolt_receiver_event)};
}

}  // namespace quilmet::hidpp
