// Encode and decode cost of whole envelopes, per message and per byte.

#include <benchmark/benchmark.h>

#include "quilmet/ipc/envelope.hpp"
#include "quilmet/ipc/records.hpp"

namespace bench {

using namespace quilmet::ipc;

// The status reply's message: method index 1, then the status record.
struct StatusReply {
    AgentStatus status;
};

void encode(Writer& w, const StatusReply& v) {
    w.write_variant_index(1);
    encode(w, v.status);
}

DecodeStatus decode(Reader& r, StatusReply& v) {
    std::uint32_t method = 0;
    QUILMET_TRY_VOID(r.read_variant_index(method, AGENT_METHOD_COUNT));
    return decode(r, v.status);
}

// A request without arguments: the method index alone.
struct MethodOnly {
    std::uint32_t method = 0;
};

void encode(Writer& w, const MethodOnly& v) { w.write_variant_index(v.method); }

DecodeStatus decode(Reader& r, MethodOnly& v) { return r.read_variant_index(v.method, AGENT_METHOD_COUNT); }

ResponseEnvelopeOf<StatusReply> status_reply() {
    AgentStatus status{true, true, false, InventoryState::Probed, AGENT_PROTOCOL_VERSION, "1.4.2 (build 377)", true,
                       true};
    return {4242, StatusReply{status}};
}

RequestEnvelopeOf<MethodOnly> small_request(Instant now) {
    RequestEnvelopeOf<MethodOnly>::Request req;
    req.context.deadline = now + std::chrono::seconds(10);
    req.context.trace = TraceContext{TraceId{0x0123456789ABCDEF, 0xFEDCBA9876543210}, 77, Sampling::Sampled};
    req.request_id = 12;
    return {req};
}

}  // namespace bench

namespace {

using namespace quilmet::ipc;

const Instant kNow = Instant(std::chrono::seconds(1000));

void BM_EncodeStatusReply(benchmark::State& state) {
    const auto reply = bench::status_reply();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto payload = encode_to_bytes(reply);
        bytes = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeStatusReply);

void BM_DecodeStatusReply(benchmark::State& state) {
    const auto payload = encode_to_bytes(bench::status_reply());
    for (auto _ : state) {
        auto decoded = decode_from_bytes<ResponseEnvelopeOf<bench::StatusReply>>(payload);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeStatusReply);

void BM_EncodeSmallRequest(benchmark::State& state) {
    const auto request = bench::small_request(kNow);
    const MonotonicNow now = [] { return kNow; };
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto payload = encode_request_payload(request, now);
        bytes = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSmallRequest);

void BM_DecodeSmallRequest(benchmark::State& state) {
    const auto payload = encode_request_payload(bench::small_request(kNow), [] { return kNow; });
    for (auto _ : state) {
        auto decoded = decode_request_payload<bench::MethodOnly>(payload, kNow);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeSmallRequest);

void BM_FrameRoundTrip(benchmark::State& state) {
    const auto payload = encode_to_bytes(bench::status_reply());
    FrameWriter writer;
    FrameReader reader;
    for (auto _ : state) {
        (void)writer.write_frame(payload);
        reader.feed(writer.pending());
        writer.consume(writer.pending().size());
        auto frame = reader.next_frame();
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (payload.size() + 4)));
}
BENCHMARK(BM_FrameRoundTrip);

}  // namespace

BENCHMARK_MAIN();
