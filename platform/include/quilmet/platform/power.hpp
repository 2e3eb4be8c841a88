#pragma once
// What the agent needs of power management: a connection that is told of every system power
// transition with its new capabilities, answers each one, and runs its handler on a dispatch
// queue. Calls report an IOReturn status (0 on success).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quilmet/platform/dispatch.hpp"

namespace quilmet::platform {

using IOReturn = std::int32_t;
using IOPMConnection = std::uint64_t;  // opaque; 0 is none
using IOPMConnectionMessageToken = std::uint32_t;
using IOPMCapabilityBits = std::uint32_t;

inline constexpr IOPMCapabilityBits kIOPMCapabilityCPU = 0x1;
inline constexpr IOPMCapabilityBits kIOPMCapabilityVideo = 0x2;
inline constexpr IOPMCapabilityBits kIOPMCapabilityAudio = 0x4;
inline constexpr IOPMCapabilityBits kIOPMCapabilityNetwork = 0x8;
inline constexpr IOPMCapabilityBits kIOPMCapabilityDisk = 0x10;

// The notification handler with its context bound in.
using IOPMEventHandler = std::function<void(IOPMConnection connection, IOPMConnectionMessageToken token,
                                            IOPMCapabilityBits capabilities)>;

class Power {
  public:
    virtual ~Power() = default;
    // IOPMConnectionCreate with the connection's name and the capabilities it is interested in.
    virtual IOReturn connection_create(const std::string& name, IOPMCapabilityBits interests,
                                       IOPMConnection& connection) = 0;
    // IOPMConnectionSetNotification.
    virtual IOReturn connection_set_notification(IOPMConnection connection, IOPMEventHandler handler) = 0;
    // IOPMConnectionGetSystemCapabilities: the capabilities the system has now.
    virtual IOPMCapabilityBits get_system_capabilities() = 0;
    // IOPMConnectionSetDispatchQueue: notifications run on `queue` from then on.
    virtual IOReturn connection_set_dispatch_queue(IOPMConnection connection,
                                                   std::shared_ptr<DispatchQueue> queue) = 0;
    // IOPMConnectionAcknowledgeEvent: the transition of `token` may go on.
    virtual IOReturn connection_acknowledge_event(IOPMConnection connection,
                                                  IOPMConnectionMessageToken token) = 0;
    // IOPMConnectionRelease.
    virtual IOReturn connection_release(IOPMConnection connection) = 0;
};

}  // namespace quilmet::platform
