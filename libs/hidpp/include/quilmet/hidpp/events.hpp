#pragma once
// The event side of a channel: listeners registered under 32-bit ids, the registration token
// that unregisters on release, and the subscriber lists that fan decoded events out to
// unbounded queues.
//
// A queue closes when its list drops the sender (the listener went): a waiting receiver wakes,
// takes what is queued, then sees the end. A queue whose receivers are all gone is dead and
// leaves its list at the next publish or subscription. Publishing never waits.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/decoders.hpp"
#include "quilmet/hidpp/listeners.hpp"
#include "quilmet/hidpp/pairing_notification.hpp"
#include "quilmet/hidpp/sync.hpp"
#include "quilmet/runtime/channel.hpp"

namespace quilmet::hidpp {

template <class E>
using EventSender = runtime::UnboundedSender<E>;
// `co_await rx.async_recv(asio::use_awaitable)` yields the next event, nullopt at the end.
template <class E>
using EventReceiver = runtime::Receiver<E>;

template <class E>
class SubscriberList {
public:
    // A copy of the event to every live queue, in join order; dead and closed queues leave.
    void publish(const E& event) {
        std::vector<EventSender<E>> dropped;  // released unlocked
        auto g = lock(mutex_);
        std::vector<EventSender<E>> kept;
        kept.reserve(senders_.size());
        for (auto& s : senders_) {
            if (!s.is_closed() && s.send(E(event))) {
                kept.push_back(std::move(s));
            } else {
                dropped.push_back(std::move(s));
            }
        }
        senders_.swap(kept);
    }

    // A new queue that gets every event published from now on.
    EventReceiver<E> subscribe() {
        auto [tx, rx] = runtime::unbounded_channel<E>();
        auto g = lock(mutex_);
        prune_locked();
        senders_.push_back(std::move(tx));
        return std::move(rx);
    }

    std::size_t size() {
        auto g = lock(mutex_);
        return senders_.size();
    }

private:
    void prune_locked() {
        std::erase_if(senders_, [](const EventSender<E>& s) { return s.is_closed(); });
    }

    Mutex mutex_;
    std::vector<EventSender<E>> senders_;
};

template <class E>
EventReceiver<E> register_event_subscriber(SubscriberList<E>& list) {
    return list.subscribe();
}

template <class E>
void publish(SubscriberList<E>& list, const E& event) {
    list.publish(event);
}

// Removes the listener registered under `id`, when the registry still exists (the channel is
// not gone); an absent id is no error.
void remove_event_subscription(const std::weak_ptr<ListenerRegistry>& registry, std::uint32_t id);

// The registration token of one listener. Releasing it unregisters the listener.
class EventSubscription {
public:
    EventSubscription(std::weak_ptr<ListenerRegistry> registry, std::uint32_t id)
        : registry_(std::move(registry)), id_(id), active_(true) {}
    EventSubscription(EventSubscription&& o) noexcept
        : registry_(std::move(o.registry_)), id_(o.id_), active_(std::exchange(o.active_, false)) {}
    EventSubscription& operator=(EventSubscription&& o) noexcept {
        if (this != &o) {
            release();
            registry_ = std::move(o.registry_);
            id_ = o.id_;
            active_ = std::exchange(o.active_, false);
        }
        return *this;
    }
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;
    ~EventSubscription() { release(); }

    std::uint32_t id() const { return id_; }
    // Unregisters now; later releases do nothing.
    void release() {
        if (!std::exchange(active_, false)) return;
        remove_event_subscription(registry_, id_);
        registry_.reset();
    }

private:
    std::weak_ptr<ListenerRegistry> registry_;
    std::uint32_t id_ = 0;
    bool active_ = false;
};

// Unregisters, then releases the token's weak reference.
void drop_event_subscription(EventSubscription token);

// Takes an id (fetch-add on the channel's counter, wrapping), registers the listener under it
// (replacing one still there after a wrap) and returns the token.
EventSubscription register_listener(HidppChannel& channel, std::shared_ptr<EventListener> listener);

// A feature listener: the decoder's events for one device and feature index go to the list.
template <class E>
class FeatureListener final : public EventListener {
public:
    using Decoder = std::optional<E> (*)(const HidppMessage&, bool, std::uint8_t, std::uint8_t);
    FeatureListener(std::shared_ptr<SubscriberList<E>> list, std::uint8_t dev, std::uint8_t feat, Decoder decode)
        : list_(std::move(list)), dev_(dev), feat_(feat), decode_(decode) {}

    void on_report(const HidppMessage& message, bool matched) override {
        if (matched) return;
        if (auto event = decode_(message, matched, dev_, feat_)) list_->publish(*event);
    }

private:
    std::shared_ptr<SubscriberList<E>> list_;
    std::uint8_t dev_;
    std::uint8_t feat_;
    Decoder decode_;
};

// A receiver listener: every device index.
template <class E>
class ReceiverListener final : public EventListener {
public:
    using Decoder = std::optional<E> (*)(const HidppMessage&, bool);
    ReceiverListener(std::shared_ptr<SubscriberList<E>> list, Decoder decode)
        : list_(std::move(list)), decode_(decode) {}

    void on_report(const HidppMessage& message, bool matched) override {
        if (matched) return;
        if (auto event = decode_(message, matched)) list_->publish(*event);
    }

private:
    std::shared_ptr<SubscriberList<E>> list_;
    Decoder decode_;
};

// A receiver's notifications. Members are released in the order channel, list, token (the
// reverse of their declaration); the last token holder unregisters the listener.
template <class E>
struct ReceiverSubscription {
    std::shared_ptr<EventSubscription> subscription;
    std::shared_ptr<SubscriberList<E>> events;
    std::shared_ptr<HidppChannel> channel;

    EventReceiver<E> subscribe() const { return register_event_subscriber(*events); }
};

struct ReceiverEventSubscription {
    using Bolt = ReceiverSubscription<ReceiverPairingNotification>;
    using Unifying = ReceiverSubscription<UnifyingConnectionEvent>;
    std::variant<Bolt, Unifying> value;

    bool is_bolt() const { return value.index() == 0; }
    const std::shared_ptr<HidppChannel>& channel() const {
        return std::visit([](const auto& s) -> const std::shared_ptr<HidppChannel>& { return s.channel; }, value);
    }
};

// Bolt for the known receiver row without the Unifying flag (0xC548), Unifying for the others;
// nothing (and the channel released) for another vendor or an unknown product.
std::optional<ReceiverEventSubscription> subscribe_receiver_events(std::shared_ptr<HidppChannel> channel);

}  // namespace quilmet::hidpp
