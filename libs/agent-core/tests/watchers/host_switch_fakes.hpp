/*
 * Stands in for the device side of host switching, so that tests decide how each step turns out.
 * The steps object forwards every call to one shared fake, which logs it and answers from flags,
 * maps and queues the test fills in beforehand. Sessions and held openings wait on oneshot
 * channels until the test or a stop releases them. Nothing here is locked, so the test and the
 * steps must run on one thread, and the test has to run the context after each change before it
 * looks at the result.
 */
#pragma once
// Scripted host-switch steps for the watcher and transition tests: sessions that end when the
// test says (or when stopped), restores with scripted results, and openings, preparations and
// writes that record their order. Everything runs on the test's io_context, driven by settle().

#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quilmet/agent-core/watchers/host_switch.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/select.hpp"
#include "quilmet/testing/fake_hid_transport.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::watchers::testing {

using core::hid::DeviceRoute;
using device::HostSwitchError;
using device::HostSwitchOutcome;

// Splits the optional into a flag and a number, so host 0 differs from no host: ended() gives
// false and 0, ended(0) gives true and 0.
inline HostSwitchOutcome ended(std::optional<std::uint8_t> host = std::nullopt) {
    return HostSwitchOutcome{HostSwitchOutcome::Ended{host.has_value(), host.value_or(0)}};
}
// Holds one control, so the record is not empty.
inline device::HostSwitchRestore record(const DeviceRoute& route) {
    device::HostSwitchRestore r;
    r.route = route;
    r.controls.push_back(device::HostSwitchControl{{}, 0x00D1, false, 0});
    return r;
}
inline HostSwitchOutcome pending(const DeviceRoute& route, std::optional<std::uint8_t> host = std::nullopt) {
    return HostSwitchOutcome{HostSwitchOutcome::RestorePending{record(route), host.has_value(), host.value_or(0)}};
}

// Must outlive the watcher or transition that uses its steps, because they call back through a
// plain pointer.
class FakeHostSwitchSteps {
public:
    // One session the watcher started.
    struct Session {
        DeviceRoute route;
        std::optional<runtime::OneshotSender<std::optional<HostSwitchOutcome>>> end;  // nullopt: the session throws
        bool stop_seen = false;
        bool finished = false;
    };

    std::shared_ptr<const HostSwitchSteps> steps() {
        // The callables are matched to the members by position, so their order here has to follow
        // the declaration of HostSwitchSteps.
        return std::make_shared<const HostSwitchSteps>(HostSwitchSteps{
            [this](DeviceRoute route, std::shared_ptr<const device::ChannelRouteTable>, runtime::DeviceIoGateReceiver,
                   device::HostSwitchStopReceiver stop) { return session(std::move(route), std::move(stop)); },
            [this](device::HostSwitchRestore r, const device::ChannelRouteTable&) { return restore(std::move(r)); },
            [this](device::ChannelPool, DeviceRoute route) { return open(std::move(route)); },
            [this](std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t index, std::uint8_t host) {
                return prepare(std::move(channel), index, host);
            },
            [this](device::HostChange change) { return write(std::move(change)); },
        });
    }

    // --- sessions ---
    std::vector<std::shared_ptr<Session>> sessions;
    // What a stopped session ends with, at once or (end_on_stop false) when told.
    HostSwitchOutcome stop_outcome = ended();
    bool end_on_stop = true;

    // Counts sessions that were started and have not finished. One that ends by throwing is not
    // live either, since it is marked finished before the throw.
    std::size_t live_sessions() const {
        std::size_t n = 0;
        for (const auto& s : sessions) n += s->finished ? 0 : 1;
        return n;
    }
    // Uses up the session's sender, so it works once per session. The session reacts only when the
    // context runs next.
    void end_session(std::size_t i, std::optional<HostSwitchOutcome> outcome) {
        (void)std::move(*sessions.at(i)->end).send(std::move(outcome));
    }

    // --- restores: scripted results, restored when the script is empty ---
    std::deque<bool> restore_hands_back;
    std::vector<DeviceRoute> restored;

    // --- transition steps ---
    std::map<std::string, std::shared_ptr<hidpp::HidppChannel>> connected;  // by route text
    std::map<std::uint8_t, HostSwitchError> prepare_fails;                  // by device index
    std::map<std::uint8_t, HostSwitchError> write_fails;
    std::map<std::uint8_t, bool> already_there;                             // by device index
    std::function<void(std::uint8_t)> on_write;                             // before a write answers
    std::vector<std::string> calls;  // "open <route>", "prepare <index> on <channel>", "write <index>"
    std::set<std::string> hanging;    // route texts whose openings wait until release_opens()
    std::vector<std::shared_ptr<hidpp::HidppChannel>> prepared_on;

    // Clearing the names first lets later openings pass. Destroying the senders then closes the
    // channels the held openings wait on, and they go on when the context runs.
    void release_opens() {
        hanging.clear();
        held_.clear();
    }

    // A real channel on a scripted transport, for the device at `route`.
    std::shared_ptr<hidpp::HidppChannel> connect(const DeviceRoute& route, const runtime::Clock* clock) {
        auto transport = std::make_shared<quilmet::testing::FakeHidTransport>();
        auto channel = hidpp::open_hidpp_raw_channel(transport, nullptr, clock);
        if (!channel) throw std::runtime_error("no channel");
        // Connecting a route again replaces its channel, after which the old one is reported as
        // "?".
        connected[core::hid::fmt_device_route(route)] = *channel;
        return *channel;
    }
    std::string channel_name(const hidpp::HidppChannel* channel) const {
        for (const auto& [name, c] : connected)
            if (c.get() == channel) return name;
        return "?";
    }

private:
    asio::awaitable<HostSwitchOutcome> session(DeviceRoute route, device::HostSwitchStopReceiver stop) {
        auto state = std::make_shared<Session>();
        state->route = route;
        auto [tx, rx] = runtime::oneshot<std::optional<HostSwitchOutcome>>();
        state->end.emplace(std::move(tx));
        sessions.push_back(state);
        // Empty outside means nothing was received; empty inside means the test asked for a throw.
        std::optional<std::optional<HostSwitchOutcome>> told;
        runtime::Select select;
        select.recv(stop, [&](std::optional<std::uint8_t>) { state->stop_seen = true; });
        select.recv(rx, [&](std::optional<std::optional<HostSwitchOutcome>> v) { told = std::move(v); });
        co_await select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
        // The stop won the wait, but this session may end only when told, so it waits again for
        // the test's outcome.
        if (state->stop_seen && !end_on_stop) told = co_await rx.async_recv(asio::use_awaitable);
        state->finished = true;
        // Taken after a stop when the test sent nothing. An outcome the test did send wins over
        // stop_outcome.
        if (state->stop_seen && !told) co_return stop_outcome;
        if (!told || !*told) throw std::runtime_error("session broke");
        co_return std::move(**told);
    }

    asio::awaitable<std::optional<device::HostSwitchRestore>> restore(device::HostSwitchRestore r) {
        restored.push_back(r.route);
        bool back = false;
        if (!restore_hands_back.empty()) {
            back = restore_hands_back.front();
            restore_hands_back.pop_front();
        }
        if (back) co_return std::move(r);
        co_return std::nullopt;
    }

    asio::awaitable<device::RouteChannelOpen> open(DeviceRoute route) {
        const std::string name = core::hid::fmt_device_route(route);
        calls.push_back("open " + name);
        if (hanging.contains(name)) {
            auto [tx, rx] = runtime::oneshot<int>();
            held_.push_back(std::move(tx));
            co_await rx.async_recv(asio::use_awaitable);  // closed by release_opens()
        }
        // Looked up after the wait, so a channel connected while the opening was held is found. An
        // unknown route gives an empty result.
        std::optional<std::shared_ptr<hidpp::HidppChannel>> found;
        if (auto it = connected.find(name); it != connected.end()) found = it->second;
        co_return found;
    }

    asio::awaitable<Result<device::HostChange, HostSwitchError>> prepare(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                        std::uint8_t index, std::uint8_t host) {
        // The format pads to four characters including the prefix, so index 1 is logged as 0x01.
        calls.push_back(fmt::format("prepare {:#04x} on {}", index, channel_name(channel.get())));
        prepared_on.push_back(channel);
        if (auto it = prepare_fails.find(index); it != prepare_fails.end()) co_return err(it->second);
        // An index without an entry in already_there reads as false, so a change is needed by
        // default. The change carries no channel; the scripted write goes by the index alone.
        co_return device::HostChange{nullptr, index, host, !already_there[index]};
    }

    asio::awaitable<Result<bool, HostSwitchError>> write(device::HostChange change) {
        calls.push_back(fmt::format("write {:#04x}", change.device_index));
        // Runs before the failure lookup, so the callback can still make this very write fail.
        if (on_write) on_write(change.device_index);
        if (auto it = write_fails.find(change.device_index); it != write_fails.end()) co_return err(it->second);
        co_return change.change_needed;
    }

    // No value is ever sent through these; an opening is held for as long as its sender stays
    // here.
    std::vector<runtime::OneshotSender<int>> held_;
};

// Runs every ready handler of the context, until none is left.
using quilmet::testing::settle;

}  // namespace quilmet::agent_core::watchers::testing
