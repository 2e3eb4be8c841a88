/*
 * Tests the version probe and the agent client's calls by playing the other end of the connection.
 * The probe tests mostly talk to a real local socket: a server thread accepts one connection, lets
 * a script answer it, and hands over the envelopes read when the test joins it. The ClientCalls
 * tests use a scripted stream and an io_context that they turn themselves, so replies, read
 * failures and closes come in a fixed order. Where time matters a manual clock supplies it, and a
 * test must wait until the code under test is sleeping before it advances that clock.
 */
#include "quilmet/ipc/client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quilmet/testing/io_thread.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/stalled_listener.hpp"
#include "quilmet/testing/temp_dir.hpp"
#include "scripted_stream.hpp"
#include "serving.hpp"

namespace quilmet::ipc {
namespace {

using namespace std::chrono_literals;

// Puts a four-byte big-endian length before the payload. The shift falls from 24 to 0, so a
// payload of 300 bytes gets the prefix 00 00 01 2C. The length counts the payload alone, not the
// prefix.
std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out(4);
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> reply_frame(const ResponseEnvelope& envelope) {
    return frame_of(encode_response_envelope(envelope));
}

// The far end of one accepted connection, played on a thread of its own with blocking calls.
class Peer {
  public:
    // Takes ownership of the descriptor, which the destructor closes. Leaving the scope of a Peer
    // is therefore how a script's connection is closed.
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { ::close(fd_); }

    // The next request envelope, decoded with deadlines counted from the clock's epoch (so the
    // deadline reads as the time remaining); nothing at the end of the stream.
    std::optional<RequestEnvelope> next() {
        // One read may bring part of a frame or several frames at once, so a frame already
        // buffered is returned before the socket is read again. Reading first could block although
        // an envelope is waiting.
        for (;;) {
            auto frame = reader_.next_frame();
            if (frame && *frame) return decode_request_envelope(**frame, runtime::Instant{}).value();
            auto room = reader_.prepare();
            const ssize_t n = ::read(fd_, room.data(), room.size());
            // Zero is the end of the stream and a negative count is an error; both end the
            // conversation for the script in the same way.
            if (n <= 0) return std::nullopt;
            reader_.commit(static_cast<std::size_t>(n));
        }
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        // A write may take fewer bytes than offered, so the rest is sent from where it stopped. A
        // failed write gives up silently, and the test then notices only through what the client
        // reports.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

  private:
    int fd_;
    FrameReader reader_;
};

// A listener on a socket in a temporary directory whose one connection a script serves; every
// envelope the script reads is kept.
class ScriptedServer {
  public:
    using Script = std::function<void(Peer&, std::vector<RequestEnvelope>&)>;

    // The thread starts in the constructor body, once every member exists, because it uses the
    // listener, the mutex and the records through this.
    explicit ScriptedServer(Script script)
        : name_{(dir_.path() / "agent.sock").string()}, listener_(bind_local_listener(name_).value()) {
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p{listener_.native_handle(), POLLIN, 0};
            // Waits at most ten seconds for a connection, since a bare accept would block for
            // good, and join with it, if the client never connected. On that path the records stay
            // empty.
            if (::poll(&p, 1, 10'000) != 1) return;
            const int fd = ::accept(listener_.native_handle(), nullptr, nullptr);
            if (fd < 0) return;
            Peer peer(fd);
            // The script fills a local vector without holding the lock; only the handover below is
            // locked. The peer is declared earlier, so the connection closes after the records
            // have been stored.
            std::vector<RequestEnvelope> seen;
            script(peer, seen);
            std::lock_guard lock(mutex_);
            seen_ = std::move(seen);
        });
    }
    ~ScriptedServer() { join(); }

    const LocalSocketName& name() const { return name_; }
    // Waits for the script to end; what it read.
    std::vector<RequestEnvelope> join() {
        // Can be called again, as the destructor does after a test has joined: the second call
        // skips the thread and returns a copy of the same records. It blocks until the script
        // returns, so a script that reads to the end needs the client to close first.
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Reads everything until the client closes, answering nothing.
    static void read_to_end(Peer& peer, std::vector<RequestEnvelope>& seen) {
        while (auto envelope = peer.next()) seen.push_back(std::move(*envelope));
    }

  private:
    // Declaration order matters: the name is built from the directory and the listener is bound to
    // the name, and members are initialised in this order.
    testing::TempDir dir_;
    LocalSocketName name_;
    LocalListener listener_;
    std::mutex mutex_;
    std::vector<RequestEnvelope> seen_;
    std::thread thread_;
};

// Holds only for a request; std::get throws if the envelope carries a cancel.
std::uint64_t request_id_of(const RequestEnvelope& e) {
    return std::get<RequestEnvelope::Request>(e.value).request_id;
}

// The options keep the clock's address, so the clock passed in must outlive the probe. The fixed
// span id of 77 lets a test compare the whole trace context that arrives.
ProbeOptions probe_at(const LocalSocketName& name, const runtime::Clock& clock = runtime::real_clock()) {
    ProbeOptions options;
    options.socket = name;
    options.client.clock = &clock;
    options.client.random_span_id = [] { return std::uint64_t{77}; };
    return options;
}

class ProbeAnswers : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ProbeAnswers, TheProbeSendsOneVersionCallAndReturnsTheNumberAnswered) {
    const std::uint32_t version = GetParam();
    ScriptedServer server([version](Peer& peer, std::vector<RequestEnvelope>& seen) {
        auto request = peer.next();
        if (!request) return;
        seen.push_back(*request);
        peer.send(reply_frame(
            ResponseEnvelope{request_id_of(*request), AgentResponse(response::ProtocolVersion{version})}));
        // Reading on until the client closes keeps the connection open after the answer, so that a
        // stray cancel would be recorded and break the count of one below.
        ScriptedServer::read_to_end(peer, seen);
    });
    testing::ManualClock clock;
    auto result = testing::run_awaitable(query_agent_protocol_version(probe_at(server.name(), clock)));
    ASSERT_TRUE(result) << fmt::format("{}", result.error());
    EXPECT_EQ(result->version, version);
    EXPECT_EQ(result->peer_pid, ::getpid());  // the scripted server runs in this process

    auto seen = server.join();
    ASSERT_EQ(seen.size(), 1u);  // no cancel after an answer
    const auto& request = std::get<RequestEnvelope::Request>(seen[0].value);
    EXPECT_EQ(request.request_id, 0u);
    EXPECT_EQ(request.message.method(), 0u);
    // The manual clock is never advanced here, so the full ten seconds remain when the request is
    // encoded, and decoding from the epoch shows exactly that.
    EXPECT_EQ(request.context.deadline.time_since_epoch(), std::chrono::nanoseconds(10s));
    EXPECT_EQ(request.context.trace, (TraceContext{TraceId{}, 77, Sampling::NotSampled}));
}

INSTANTIATE_TEST_SUITE_P(Versions, ProbeAnswers, ::testing::Values(34u, 35u, 36u));

// A probe waiting on a peer that never answers: still waiting a millisecond before its two-second
// limit, timed out at it.
void expect_timeout_at_two_seconds(testing::ManualClock& clock, testing::IoThread& io,
                                   testing::Spawned<Result<ProtocolVersionAnswer, ClientError>>& probe) {
    // Goes to 1999 ms, one short of the limit, and lets the io thread work off whatever that woke
    // before checking that the probe still waits. The last millisecond makes it 2000.
    clock.advance(1999ms);
    io.settle();
    EXPECT_FALSE(io.ready(probe));
    clock.advance(1ms);
    auto result = io.finish(probe);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ClientErrorKind::Timeout);
}

TEST(Probe, AnAgentThatNeverAnswersTimesOutAtTwoSecondsAndGetsACancel) {
    ScriptedServer server(ScriptedServer::read_to_end);
    testing::ManualClock clock;
    testing::IoThread io;
    auto probe = io.start(query_agent_protocol_version(probe_at(server.name(), clock)));
    // Both waits must be registered before the clock moves; one begun after the advance would be
    // measured from the later time, and the expected moment would shift.
    clock.wait_for_sleepers(2);  // the probe's limit and the call's deadline
    expect_timeout_at_two_seconds(clock, io, probe);

    auto seen = server.join();  // ends once the dispatch has closed the connection
    // The request comes first and then the cancel, which must carry the request's id and the same
    // trace.
    ASSERT_EQ(seen.size(), 2u);
    const auto& cancel = std::get<RequestEnvelope::Cancel>(seen[1].value);
    EXPECT_EQ(cancel.request_id, 0u);
    EXPECT_EQ(cancel.trace, std::get<RequestEnvelope::Request>(seen[0].value).context.trace);
}

// The probe, begun only once whoever started it has its handle: a probe that blocks its thread
// must not hold the test's thread as well.
asio::awaitable<Result<ProtocolVersionAnswer, ClientError>> probe_after_a_turn(ProbeOptions options) {
    auto executor = co_await asio::this_coro::executor;
    // Posting to its own executor suspends the coroutine, so the connect attempt runs in a later
    // turn.
    co_await asio::post(executor, asio::use_awaitable);
    auto result = co_await query_agent_protocol_version(std::move(options));
    co_return result;
}

TEST(Probe, AListenerThatNeverAcceptsWithAFullBacklogTimesOutAtTwoSeconds) {
    testing::TempDir dir;
    testing::StalledListener holder(dir.path() / "agent.sock");
    ASSERT_TRUE(holder.stalled());
    testing::ManualClock clock;
    testing::IoThread io;
    auto probe = io.start(probe_after_a_turn(probe_at(LocalSocketName{holder.path().string()}, clock)));
    // The probe's limit and the pause before the connect is made again; a connect that blocks the
    // thread gets to neither, and is let go by closing the listener.
    if (!test::eventually([&] { return clock.sleeper_count() >= 2; })) {
        // The listener is closed before the probe is finished, because finishing waits for a probe
        // that may be stuck in connect until then. FAIL also returns from the test, so the timing
        // check is not reached.
        holder.close();
        (void)io.finish(probe);
        FAIL() << "the connect held the probe's thread";
    }
    expect_timeout_at_two_seconds(clock, io, probe);
}

// The directory exists but nothing was bound in it, so the connect finds no socket file. The
// default real clock will do, as no limit has to pass.
TEST(Probe, NoSocketFailsWithConnectAtOnce) {
    testing::TempDir dir;
    auto result = testing::run_awaitable(
        query_agent_protocol_version(probe_at(LocalSocketName{(dir.path() / "agent.sock").string()})));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ClientErrorKind::Connect);
    EXPECT_EQ(result.error().connect->kind, IoErrorKind::NotFound);
}

TEST(Probe, ACloseOrAServerErrorInsteadOfAnAnswerFailsTheCall) {
    struct Case {
        const char* name;
        std::function<void(Peer&, std::uint64_t)> answer;
        RpcCallErrorKind kind;
    };
    // The first two replies that carry a frame are well formed, and both count as a server error;
    // a payload of the single byte ff cannot be decoded and counts as a channel error. An empty
    // answer leaves only the close that follows.
    const std::vector<Case> cases{
        {"closed", [](Peer&, std::uint64_t) {}, RpcCallErrorKind::Shutdown},
        {"server error",
         [](Peer& peer, std::uint64_t id) {
             peer.send(reply_frame(ResponseEnvelope{id, err(RpcServerError{IoErrorKind::Other, "boom"})}));
         },
         RpcCallErrorKind::Server},
        {"another method's reply",
         [](Peer& peer, std::uint64_t id) {
             peer.send(reply_frame(ResponseEnvelope{id, AgentResponse(response::Identity{})}));
         },
         RpcCallErrorKind::Server},
        {"undecodable reply", [](Peer& peer, std::uint64_t) { peer.send(frame_of({0xff})); },
         RpcCallErrorKind::Channel},
    };
    testing::LogCapture logs("warn");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Returning right after the answer destroys the peer and closes the connection, which is
        // all the "closed" case does. Capturing the case by reference works because the server is
        // joined at the end of each round.
        ScriptedServer server([&c](Peer& peer, std::vector<RequestEnvelope>& seen) {
            auto request = peer.next();
            if (!request) return;
            seen.push_back(*request);
            c.answer(peer, request_id_of(*request));
        });
        auto result = testing::run_awaitable(query_agent_protocol_version(probe_at(server.name())));
        ASSERT_FALSE(result);
        ASSERT_EQ(result.error().kind, ClientErrorKind::Call);
        EXPECT_EQ(result.error().call->kind, c.kind);
    }
    // Only the undecodable reply broke the connection: its call's warning, then the broken line.
    auto records = logs.records();
    // The capture spans all four rounds, so this count also shows that the other three logged
    // nothing at warning level.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "RpcCallError::Channel");
    EXPECT_TRUE(records[1].message.starts_with("Connection broken: could not read from the transport: "))
        << records[1].message;
}

// Calls on a client over a scripted stream, on an io_context the test drives.
class ClientCalls : public ::testing::Test {
  protected:
    AgentClient start() {
        ClientOptions options;
        options.clock = &clock;
        return start_agent_client(io.get_executor(), std::make_unique<test::ScriptedStream>(far), options);
    }
    RequestContext context() { return RequestContext{clock.now() + 10s, {}}; }
    // Decodes the frames taken from the stream and keeps the ids of requests in the order written,
    // passing over cancels. The loop ends at the first missing or faulty frame.
    std::vector<std::uint64_t> written_ids() {
        FrameReader reader;
        reader.feed(far->take_written());
        std::vector<std::uint64_t> ids;
        for (auto frame = reader.next_frame(); frame && *frame; frame = reader.next_frame()) {
            auto e = decode_request_envelope(**frame, clock.now()).value();
            if (auto* r = std::get_if<RequestEnvelope::Request>(&e.value)) ids.push_back(r->request_id);
        }
        return ids;
    }

    // Declared before the io_context and so destroyed after it: work dropped along with the
    // context can still reach the clock, which the client holds by address.
    testing::ManualClock clock;
    asio::io_context io;
    // Shared by the test and the stream, so the test can still ask about the stream after the
    // client has let go of it.
    std::shared_ptr<test::ScriptedStream::Far> far = std::make_shared<test::ScriptedStream::Far>();
};

TEST_F(ClientCalls, CopiesOfAClientShareOneIdCounterAndEachReplyReachesItsCall) {
    auto client = start();
    AgentClient copy = client;
    auto a = testing::spawn(io, call_agent_rpc(client, context(), request::ProtocolVersion{}));
    auto b = testing::spawn(io, call_agent_rpc(copy, context(), request::Status{}));
    auto c = testing::spawn(io, call_agent_rpc(client, context(), request::ProtocolVersion{}));
    testing::settle(io);
    EXPECT_EQ(written_ids(), (std::vector<std::uint64_t>{0, 1, 2}));
    // The replies come out of order and leave out id 1: 36 belongs to the third call and 34 to the
    // first, so matching by arrival order would fail here.
    far->push(reply_frame(ResponseEnvelope{2, AgentResponse(response::ProtocolVersion{36})}));
    far->push(reply_frame(ResponseEnvelope{0, AgentResponse(response::ProtocolVersion{34})}));
    testing::settle(io);
    ASSERT_TRUE(a.ready() && c.ready());
    EXPECT_FALSE(b.ready());
    EXPECT_EQ(a.get()->get_if<response::ProtocolVersion>()->version, 34u);
    EXPECT_EQ(c.get()->get_if<response::ProtocolVersion>()->version, 36u);
    far->end_input();  // a clean close: the call still waiting ends with Shutdown
    testing::settle(io);
    ASSERT_TRUE(b.ready());
    EXPECT_EQ(b.get().error().kind, RpcCallErrorKind::Shutdown);
}

TEST_F(ClientCalls, AfterABrokenConnectionACallEndsWithShutdownAtOnce) {
    testing::LogCapture logs("warn");
    auto client = start();
    // The break is settled before the next call is spawned, so that call meets a connection
    // already known to be dead.
    far->fail_reads(IoError{IoErrorKind::ConnectionReset, "reset"});
    testing::settle(io);
    EXPECT_EQ(logs.count("Connection broken: could not read from the transport: reset"), 1u);
    auto late = testing::spawn(io, call_agent_rpc(client, context(), request::ProtocolVersion{}));
    testing::settle(io);
    ASSERT_TRUE(late.ready());
    EXPECT_EQ(late.get().error().kind, RpcCallErrorKind::Shutdown);
}

TEST_F(ClientCalls, TheConnectionClosesOnceTheLastCopyIsGoneAndNothingIsInFlight) {
    std::optional<AgentClient> client = start();
    auto pending = testing::spawn(io, call_agent_rpc(*client, context(), request::ProtocolVersion{}));
    testing::settle(io);
    // Drops the test's only client while its call waits. The stream may go only once the reply has
    // been delivered, which the checks on either side of the push establish.
    client.reset();
    testing::settle(io);
    EXPECT_FALSE(far->is_dropped());  // a call is still in flight
    far->push(reply_frame(ResponseEnvelope{0, AgentResponse(response::ProtocolVersion{35})}));
    testing::settle(io);
    ASSERT_TRUE(pending.ready());
    EXPECT_TRUE(pending.get());
    EXPECT_TRUE(far->is_dropped());
}

TEST(ClientConnect, TheClientKnowsThePeerProcess) {
    ScriptedServer server(ScriptedServer::read_to_end);
    asio::io_context io;
    auto connected = testing::spawn(io, connect_agent_client(server.name()));
    testing::settle(io);
    ASSERT_TRUE(connected.ready());
    {
        // The inner scope ends the client's life before io.run(), which could not return while the
        // dispatch still had a client to serve.
        auto client = connected.get();
        ASSERT_TRUE(client);
        EXPECT_EQ(client->peer_pid(), ::getpid());  // the scripted server runs in this process
    }
    io.run();  // the dispatch ends with the last client copy
    // Joined only after io.run() has returned, since the script reads until the connection closes.
    // No envelopes were read: connecting alone sends no request.
    EXPECT_TRUE(server.join().empty());
}

}  // namespace
}  // namespace quilmet::ipc
