/*
 * Encodes the requests into one buffer, sends them together and reads until a whole frame has
 * arrived or the stream ends, leaving later replies unread.
 */
#pragma once
// A bare client for server tests: requests with ids 1, 2, ... on one new connection, and the first
// reply, over a blocking socket.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "quilmet/ipc/agent.hpp"
#include "quilmet/ipc/local_socket.hpp"

namespace quilmet::agent::testing_support {

inline std::optional<ipc::ResponseEnvelope> call(const std::filesystem::path& socket,
                                                 std::vector<ipc::AgentRequest> requests,
                                                 std::chrono::seconds remaining = std::chrono::seconds(10)) {
    auto fd = ipc::connect_local_socket(*ipc::local_socket_name(socket));
    if (!fd) return std::nullopt;
    ipc::FrameWriter frames;
    // The encoder's clock returns this same instant, so each deadline lies exactly `remaining`
    // ahead of it, whatever the real time is.
    const ipc::Instant sent{};
    std::uint64_t id = 0;
    for (auto& request : requests) {
        (void)ipc::encode_agent_client_message(
            frames,
            ipc::RequestEnvelope{ipc::RequestEnvelope::Request{ipc::RequestContext{sent + remaining, {}},
                                                               ++id, std::move(request)}},
            [sent] { return sent; });
    }
    (void)::send(*fd, frames.pending().data(), frames.pending().size(), MSG_NOSIGNAL);
    ipc::FrameReader reader;
    std::optional<ipc::ResponseEnvelope> reply;
    // A reply can arrive in pieces, so the reader is asked for a complete frame before more bytes
    // are received.
    for (;;) {
        auto frame = reader.next_frame();
        if (frame && *frame) {
            if (auto decoded = ipc::decode_response_envelope(**frame)) reply = std::move(*decoded);
            break;
        }
        auto room = reader.prepare();
        const ssize_t n = ::recv(*fd, room.data(), room.size(), 0);
        // Covers both a closed connection and a failed receive; the caller then gets an empty
        // result, as it does for a frame that does not decode.
        if (n <= 0) break;
        reader.commit(static_cast<std::size_t>(n));
    }
    ::close(*fd);
    return reply;
}

}  // namespace quilmet::agent::testing_support
