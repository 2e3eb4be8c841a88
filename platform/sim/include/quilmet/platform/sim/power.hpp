#pragma once
// The stand-in power area: one system whose capabilities a test sets (0x1f, fully awake, by
// default) and whose transitions it delivers. A transition goes to every connection that has a
// handler and a queue, on that queue, with a fresh token; acknowledgements are logged. Failures
// by call name give that status: "IOPMConnectionCreate", "IOPMConnectionSetNotification",
// "IOPMConnectionSetDispatchQueue", "IOPMConnectionAcknowledgeEvent", "IOPMConnectionRelease".

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "quilmet/platform/power.hpp"
#include "quilmet/platform/sim/call_log.hpp"

namespace quilmet::platform::sim {

class SimPower final : public Power {
  public:
    struct Acknowledgement {
        IOPMConnection connection;
        IOPMConnectionMessageToken token;
    };

    IOReturn connection_create(const std::string& name, IOPMCapabilityBits interests,
                               IOPMConnection& connection) override;
    IOReturn connection_set_notification(IOPMConnection connection, IOPMEventHandler handler) override;
    IOPMCapabilityBits get_system_capabilities() override;
    IOReturn connection_set_dispatch_queue(IOPMConnection connection,
                                           std::shared_ptr<DispatchQueue> queue) override;
    IOReturn connection_acknowledge_event(IOPMConnection connection,
                                          IOPMConnectionMessageToken token) override;
    IOReturn connection_release(IOPMConnection connection) override;

    // --- test controls
    void set_system_capabilities(IOPMCapabilityBits capabilities);
    // The system moves to `capabilities`: each live connection's handler runs on its queue, and
    // the call returns once every one has run. The number of handlers that ran.
    std::size_t deliver_transition(IOPMCapabilityBits capabilities);
    std::vector<Acknowledgement> acknowledgements() const;
    // Runs at every acknowledgement that succeeds, on the acknowledging thread.
    void on_acknowledge(std::function<void(const Acknowledgement&)> observer);
    // Connections created and not released.
    std::size_t live_connections() const;
    CallLog& calls() { return calls_; }

  private:
    struct Connection {
        IOPMEventHandler handler;
        std::shared_ptr<DispatchQueue> queue;
    };
    mutable std::mutex mutex_;
    std::map<IOPMConnection, Connection> connections_;
    IOPMConnection next_connection_ = 0x100;
    IOPMConnectionMessageToken next_token_ = 1;
    IOPMCapabilityBits capabilities_ = 0x1f;
    std::vector<Acknowledgement> acknowledgements_;
    std::function<void(const Acknowledgement&)> acknowledge_observer_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
