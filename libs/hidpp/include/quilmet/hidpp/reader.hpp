#pragma once
// The channel's reader: the only consumer of the node's input reports. For every report it
// settles the request the report answers, shows it to the observer, logs it and hands it to
// every listener, in that order.

#include <asio/awaitable.hpp>

#include <memory>
#include <span>

#include "quilmet/hid/transport.hpp"
#include "quilmet/hidpp/channel.hpp"

namespace quilmet::hidpp {

// The reader's own references; it never holds the channel itself.
struct ReaderParts {
    std::shared_ptr<hid::HidTransport> transport;
    std::shared_ptr<PendingTable> pending;
    std::shared_ptr<ListenerRegistry> listeners;
    std::shared_ptr<ChannelObserver> observer;
    const runtime::Clock* clock = nullptr;
};

// One report as read (already cut to 20 bytes): HID++ (0x10 with 7 bytes, 0x11 with 20) goes to
// the pending table, the observer, the trace and the listeners; anything else is observed as
// Foreign or Malformed, traced and dropped.
void handle_input_report(const ReaderParts& parts, std::span<const std::uint8_t> report);

// Reads until the stop signal fires or its sender goes. Once the transport reports itself
// disconnected after a failed read, it waits on the stop signal alone: a gone node fails every
// read at once, and retrying would spin a core for as long as anyone holds the channel.
asio::awaitable<void> run_hidpp_reader(ReaderParts parts, StopReceiver stop);

}  // namespace quilmet::hidpp
