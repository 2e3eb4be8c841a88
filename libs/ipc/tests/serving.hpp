/*
 * Lets a test drive a request server from both ends. Client turns a request into a framed byte
 * sequence, writes it to the socket and decodes the frames that come back, while GatedHandler
 * produces the answers on the serving side. A gated request waits on a channel kept per number
 * until the test calls release with that number, so the test decides the order in which requests
 * finish. The handler's counters are atomic, so a test thread can watch them through eventually
 * while the server runs elsewhere.
 */
#pragma once
// Doubles for the serving side: a handler whose requests wait for the test to release them, and
// a blocking client that speaks frames on a real socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/ipc/agent.hpp"
#include "quilmet/ipc/connection.hpp"
#include "quilmet/ipc/local_socket.hpp"

namespace quilmet::ipc::test {

using namespace std::chrono_literals;

// `action_ring_cancel(n)` waits until release(n); `reload_config` answers with an error text of
// `reload_reply_size` bytes; `status` has no handler; everything else answers at once.
class GatedHandler final : public AgentHandler {
  public:
    asio::awaitable<std::optional<AgentResponse>> serve(RequestContext, AgentRequest request) override {
        ++started;
        // Lives in the coroutine frame, so its destructor also runs when the frame is destroyed
        // during the wait below. That is how a dropped request gets counted in `stopped`.
        struct Track {
            GatedHandler* handler;
            bool done = false;
            ~Track() {
                if (!done) ++handler->stopped;
            }
        } track{this};
        if (const auto* gated = request.get_if<request::ActionRingCancel>()) {
            auto rx = gate(gated->number);
            // The received value is discarded; only the end of the wait matters, and the request
            // then falls through to the common answer.
            auto token = asio::use_awaitable;
            (void)co_await rx.async_recv(token);
        }
        // Set before the returns below, so a request that got past its gate counts in `finished`
        // and not in `stopped`, even when it answers nothing.
        track.done = true;
        ++finished;
        if (request.get_if<request::Status>()) co_return std::nullopt;
        if (request.get_if<request::ReloadConfig>())
            co_return AgentResponse(response::ReloadConfig{err(std::string(reload_reply_size, 'x'))});
        co_return AgentResponse(response::ActionRingCancel{});
    }

    // May come before the request: whichever side asks first creates the channel for that number.
    void release(std::uint64_t number) { (void)sender(number).send(1); }

    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> stopped{0};
    // One more than MAX_FRAME_LENGTH, so the error text alone exceeds that limit. Not atomic,
    // unlike the counters: change it before requests are being served.
    std::size_t reload_reply_size = MAX_FRAME_LENGTH + 1;

  private:
    using Gate = std::pair<runtime::UnboundedSender<int>, runtime::Receiver<int>>;
    // The reference outlives the lock because map nodes stay put on insertion and no entry is
    // erased. Callers lock again to copy from it, which works only because this lock is already
    // released; the mutex is not recursive.
    Gate& entry(std::uint64_t number) {
        std::lock_guard lock(mutex_);
        auto it = gates_.find(number);
        if (it == gates_.end()) it = gates_.emplace(number, runtime::unbounded_channel<int>()).first;
        return it->second;
    }
    runtime::Receiver<int> gate(std::uint64_t number) {
        auto& g = entry(number);
        std::lock_guard lock(mutex_);
        return g.second;
    }
    runtime::UnboundedSender<int> sender(std::uint64_t number) {
        auto& g = entry(number);
        std::lock_guard lock(mutex_);
        return g.first;
    }
    std::mutex mutex_;
    std::map<std::uint64_t, Gate> gates_;
};

inline AgentRequest gated(std::uint64_t number) {
    return request::ActionRingCancel{number};
}
inline AgentRequest instant() {
    return request::ProtocolVersion{};
}

// Waits (in real time) for a condition the server reaches on its own threads.
template <class Condition>
bool eventually(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        // Checked after the condition, so a condition that turns true during the last sleep still
        // counts.
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline std::vector<std::uint8_t> request_frame(std::uint64_t id, AgentRequest request,
                                               std::chrono::nanoseconds remaining = 10s) {
    // The deadline and the encoder's clock share this instant, so the time left is exactly
    // `remaining`: with 10s, the deadline is sent + 10s and the clock reads sent.
    const Instant sent{};
    FrameWriter frames;
    RequestEnvelope envelope{RequestEnvelope::Request{
        RequestContext{sent + remaining, TraceContext{TraceId{0, 0xab}, 3, Sampling::Sampled}}, id,
        std::move(request)}};
    EXPECT_TRUE(encode_agent_client_message(frames, std::move(envelope), [sent] { return sent; }));
    // Copies the bytes out, since the writer ends with this function.
    return {frames.pending().begin(), frames.pending().end()};
}

inline std::vector<std::uint8_t> cancel_payload(std::uint64_t id) {
    const RequestEnvelope cancel{
        RequestEnvelope::Cancel{TraceContext{TraceId{0, 0xcd}, 4, Sampling::Sampled}, id}};
    return encode_request_payload(cancel, [] { return Instant{}; });
}

inline std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
    FrameWriter frames;
    EXPECT_TRUE(frames.write_frame(payload));
    return {frames.pending().begin(), frames.pending().end()};
}

// One blocking client connection.
class Client {
  public:
    explicit Client(const LocalSocketName& name) {
        auto fd = connect_local_socket(name);
        EXPECT_TRUE(fd) << (fd ? "" : fd.error().message);
        // A failed connect leaves -1, which the destructor does not close.
        fd_ = fd ? *fd : -1;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send_bytes(const std::vector<std::uint8_t>& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // closed peer into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // Leaves only this function; the calling test goes on with the failure recorded.
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
    }
    void request(std::uint64_t id, AgentRequest request, std::chrono::nanoseconds remaining = 10s) {
        send_bytes(request_frame(id, std::move(request), remaining));
    }
    void cancel(std::uint64_t id) { send_bytes(framed(cancel_payload(id))); }
    // Closes only the sending direction, so replies can still be read afterwards.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // The next reply; nothing at the end of the stream (or after 10 s, with a failure).
    std::optional<ResponseEnvelope> reply() {
        for (;;) {
            // Asks the reader before the socket, because one recv may have brought several frames.
            // An empty result means more bytes are needed.
            auto frame = reader_.next_frame();
            if (!frame) {
                ADD_FAILURE() << frame.error().message;
                return std::nullopt;
            }
            if (*frame) {
                auto envelope = decode_response_envelope(**frame);
                if (!envelope) {
                    ADD_FAILURE() << envelope.error().message;
                    return std::nullopt;
                }
                return std::move(*envelope);
            }
            pollfd p{fd_, POLLIN, 0};
            // The limit applies to each wait, so a reply arriving in pieces can take longer than
            // 10 s in total.
            if (::poll(&p, 1, 10'000) != 1) {
                ADD_FAILURE() << "no reply within 10 s";
                return std::nullopt;
            }
            auto room = reader_.prepare();
            const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
            // A recv error ends here like a closed stream, with no test failure recorded.
            if (n <= 0) return std::nullopt;
            reader_.commit(static_cast<std::size_t>(n));
        }
    }
    std::optional<std::uint64_t> reply_id() {
        auto r = reply();
        if (!r) return std::nullopt;
        return r->request_id;
    }

  private:
    int fd_ = -1;
    FrameReader reader_;
};

}  // namespace quilmet::ipc::test
