/*
 * Simulates the system's power management connections. A client creates a connection, gives it a
 * handler and a queue in either order, and then receives each transition that deliver_transition
 * announces; its acknowledgements are stored and passed to an optional observer. Calls are
 * recorded in calls_, which can also make several of them fail before any state changes. The
 * connection table, capabilities and tokens are guarded by mutex_, and handlers and the observer
 * run without it.
 */
#include "quilmet/platform/sim/power.hpp"

#include <fmt/format.h>

#include <utility>

namespace quilmet::platform::sim {

namespace {
// kIOReturnBadArgument, as the system answers for a connection it does not know.
constexpr IOReturn kBadArgument = static_cast<IOReturn>(0xE00002C2);
}  // namespace

IOReturn SimPower::connection_create(const std::string& name, IOPMCapabilityBits interests,
                                     IOPMConnection& connection) {
    calls_.record("IOPMConnectionCreate", fmt::format("{} interests={:#x}", name, interests));
    // A failure leaves the table untouched and hands the caller connection 0.
    if (auto code = calls_.take_failure("IOPMConnectionCreate")) {
        connection = 0;
        return static_cast<IOReturn>(*code);
    }
    std::lock_guard lock(mutex_);
    connection = next_connection_++;
    connections_.emplace(connection, Connection{});
    return 0;
}

IOReturn SimPower::connection_set_notification(IOPMConnection connection, IOPMEventHandler handler) {
    calls_.record("IOPMConnectionSetNotification", fmt::format("{:#x}", connection));
    if (auto code = calls_.take_failure("IOPMConnectionSetNotification")) return static_cast<IOReturn>(*code);
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return kBadArgument;
    it->second.handler = std::move(handler);
    return 0;
}

IOPMCapabilityBits SimPower::get_system_capabilities() {
    calls_.record("IOPMConnectionGetSystemCapabilities");
    std::lock_guard lock(mutex_);
    return capabilities_;
}

IOReturn SimPower::connection_set_dispatch_queue(IOPMConnection connection,
                                                 std::shared_ptr<DispatchQueue> queue) {
    calls_.record("IOPMConnectionSetDispatchQueue",
                  fmt::format("{:#x} {}", connection, queue ? queue->label() : std::string("none")));
    if (auto code = calls_.take_failure("IOPMConnectionSetDispatchQueue"))
        return static_cast<IOReturn>(*code);
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return kBadArgument;
    it->second.queue = std::move(queue);
    return 0;
}

IOReturn SimPower::connection_acknowledge_event(IOPMConnection connection, IOPMConnectionMessageToken token) {
    calls_.record("IOPMConnectionAcknowledgeEvent", fmt::format("{:#x} token={}", connection, token));
    if (auto code = calls_.take_failure("IOPMConnectionAcknowledgeEvent"))
        return static_cast<IOReturn>(*code);
    // Copied under the lock and called after it, so the observer can call back into this object,
    // for example to read acknowledgements(), without deadlocking on mutex_.
    std::function<void(const Acknowledgement&)> observer;
    {
        std::lock_guard lock(mutex_);
        if (!connections_.contains(connection)) return kBadArgument;
        acknowledgements_.push_back({connection, token});
        observer = acknowledge_observer_;
    }
    if (observer) observer(Acknowledgement{connection, token});
    return 0;
}

IOReturn SimPower::connection_release(IOPMConnection connection) {
    calls_.record("IOPMConnectionRelease", fmt::format("{:#x}", connection));
    if (auto code = calls_.take_failure("IOPMConnectionRelease")) return static_cast<IOReturn>(*code);
    // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
    // released first, then the handler and queue.
    Connection released;  // its handler and queue go outside the lock
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return kBadArgument;
    released = std::move(it->second);
    connections_.erase(it);
    return 0;
}

// Changes only what later queries read; no connection is notified, unlike deliver_transition.
void SimPower::set_system_capabilities(IOPMCapabilityBits capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = capabilities;
}

// Works on a snapshot: the connections are chosen and numbered under the lock, then called one
// after another without it. A connection released by an earlier handler in the same round is
// therefore still called. The result counts handlers called, not acknowledgements received.
std::size_t SimPower::deliver_transition(IOPMCapabilityBits capabilities) {
    struct Delivery {
        IOPMConnection connection;
        IOPMConnectionMessageToken token;
        IOPMEventHandler handler;
        std::shared_ptr<DispatchQueue> queue;
    };
    std::vector<Delivery> deliveries;
    {
        std::lock_guard lock(mutex_);
        capabilities_ = capabilities;
        for (const auto& [id, connection] : connections_) {
            // A connection that lacks a handler or a queue is skipped and uses up no token.
            if (connection.handler && connection.queue) {
                deliveries.push_back({id, next_token_++, connection.handler, connection.queue});
            }
        }
    }
    calls_.record("sim.transition", fmt::format("{:#x}", capabilities));
    for (auto& d : deliveries) {
        // The lambda borrows d, which relies on sync not returning before the handler has run.
        // With mutex_ free, the handler can acknowledge its token from inside the call.
        d.queue->sync([&d, capabilities] { d.handler(d.connection, d.token, capabilities); });
    }
    return deliveries.size();
}

std::vector<SimPower::Acknowledgement> SimPower::acknowledgements() const {
    std::lock_guard lock(mutex_);
    return acknowledgements_;
}

void SimPower::on_acknowledge(std::function<void(const Acknowledgement&)> observer) {
    std::lock_guard lock(mutex_);
    acknowledge_observer_ = std::move(observer);
}

std::size_t SimPower::live_connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

}  // namespace quilmet::platform::sim
