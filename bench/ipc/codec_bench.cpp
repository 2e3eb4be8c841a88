// Encode and decode cost of whole envelopes, per message and per byte.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quilmet/ipc/agent.hpp"

namespace {

using namespace quilmet::ipc;

// Times encoding and decoding of replies, requests and frames in memory, with no socket involved.
// Small builder functions make the sample messages, and encode_reply and decode_reply hold the
// loops shared by the reply benchmarks. The request benchmarks use this fixed instant as their
// clock, so their deadlines do not depend on when the run takes place. The large-frame benchmarks
// pass one prepared frame through FrameReader piece by piece, beside a plain copy of the same
// bytes. Each benchmark reports the bytes it processed, which gives the cost per byte next to the
// cost per message.
const Instant kNow = Instant(std::chrono::seconds(1000));

AgentStatus status() {
    return AgentStatus{true, true, false, InventoryState::Probed, AGENT_PROTOCOL_VERSION, "1.4.2 (build 377)",
                       true, true};
}

ResponseEnvelope status_reply() {
    return {4242, response::Status{status()}};
}

// The slot makes the records differ: slot 1 gives wpid 0x4083 and a mouse, slot 2 gives 0x4084 and
// a keyboard. The other fields are the same for each slot, so the encoded size hardly depends on
// it.
PairedDevice paired(std::uint8_t slot) {
    PairedDevice dev;
    dev.slot = slot;
    dev.codename = "MX Master 3S";
    dev.wpid = static_cast<std::uint16_t>(0x4082 + slot);
    dev.kind = slot % 2 ? DeviceKind::Mouse : DeviceKind::Keyboard;
    dev.online = true;
    dev.battery = BatteryInfo{80, BatteryLevel::Good, BatteryStatus::Discharging};
    dev.model_info =
        DeviceModelInfo{3, "2231LZ5000R8", {1, 2, 3, 4}, {true, true, true, false}, {0xB034, 0x4082, 0}, 1};
    dev.capabilities = Capabilities{true, true, false, true, true, true, true, false, true, false};
    return dev;
}

std::vector<ReceiverInfo> receivers() {
    ReceiverInfo receiver{"3F2A91C0D7E5B6A4", {0x046D, 0xC548}, "USB Receiver", {}};
    // Slots count from 1 to 6, which gives three mice and three keyboards.
    for (std::uint8_t slot = 1; slot <= 6; ++slot) receiver.devices.push_back(paired(slot));
    return {receiver};
}

std::vector<StandaloneDevice> standalone() {
    std::vector<StandaloneDevice> devices;
    for (int i = 0; i < 3; ++i) {
        StandaloneDevice dev;
        // The index goes into the product id and the serial, so the three lights run from 0xC900
        // to 0xC902 and are distinct devices.
        dev.node = {0x046D, static_cast<std::uint16_t>(0xC900 + i), 0xFF43, 0x0202,
                    "serial:2210fe0" + std::to_string(i)};
        dev.name = "Litra Glow";
        dev.manufacturer = "Logitech";
        dev.serial_number = "2210FE0" + std::to_string(i);
        dev.kind = DeviceKind::Light;
        dev.online = true;
        LightCapabilities light;
        light.power = true;
        // The result is dereferenced without a check, so the literal range must pass validation;
        // keep that in mind when changing these numbers or the ones for temperature.
        light.brightness =
            *quilmet::core::config::validate_light_value_range({0, 100, 1, LightUnit::Percent});
        light.temperature =
            *quilmet::core::config::validate_light_value_range({2700, 6500, 100, LightUnit::Kelvin});
        dev.light_capabilities = light;
        dev.driver_id = "litra";
        dev.registry_model_id = "8c900";
        devices.push_back(std::move(dev));
    }
    return devices;
}

// The receivers' list alone, as `inventory` answers it.
ResponseEnvelope inventory_reply() {
    return {4243, response::Inventory{receivers()}};
}

// The whole published state: the receiver with six paired devices and three standalone lights.
ResponseEnvelope snapshot_reply() {
    AgentSnapshot snap;
    snap.status = status();
    snap.receivers = receivers();
    snap.standalone = standalone();
    return {4244, response::Snapshot{snap}};
}

RequestEnvelope small_request() {
    RequestEnvelope::Request req;
    // Ten seconds past kNow. The benchmarks encode and decode with kNow as the current time, so
    // the request has the same time left in each iteration and never expires.
    req.context.deadline = kNow + std::chrono::seconds(10);
    req.context.trace = TraceContext{TraceId{0x0123456789ABCDEF, 0xFEDCBA9876543210}, 77, Sampling::Sampled};
    req.request_id = 12;
    req.message = request::Status{};
    return {req};
}

// Each iteration builds a new payload, so its allocation is part of the cost. `bytes` is
// overwritten, not summed: the reply does not change, so the total is the size of one payload
// times the iterations.
void encode_reply(benchmark::State& state, const ResponseEnvelope& reply) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto payload = encode_response_envelope(reply);
        bytes = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void decode_reply(benchmark::State& state, const ResponseEnvelope& reply) {
    // Encoded once before the loop, so only decoding is timed.
    const auto payload = encode_response_envelope(reply);
    for (auto _ : state) {
        auto decoded = decode_response_envelope(payload);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_EncodeStatusReply(benchmark::State& state) {
    encode_reply(state, status_reply());
}
void BM_DecodeStatusReply(benchmark::State& state) {
    decode_reply(state, status_reply());
}
void BM_EncodeInventoryReply(benchmark::State& state) {
    encode_reply(state, inventory_reply());
}
void BM_DecodeInventoryReply(benchmark::State& state) {
    decode_reply(state, inventory_reply());
}
void BM_EncodeSnapshotReply(benchmark::State& state) {
    encode_reply(state, snapshot_reply());
}
void BM_DecodeSnapshotReply(benchmark::State& state) {
    decode_reply(state, snapshot_reply());
}
BENCHMARK(BM_EncodeStatusReply);
BENCHMARK(BM_DecodeStatusReply);
BENCHMARK(BM_EncodeInventoryReply);
BENCHMARK(BM_DecodeInventoryReply);
BENCHMARK(BM_EncodeSnapshotReply);
BENCHMARK(BM_DecodeSnapshotReply);

void BM_EncodeSmallRequest(benchmark::State& state) {
    const auto request = small_request();
    // A constant clock keeps the cost of reading the real one out of the loop and makes each
    // payload identical.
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
    const auto payload = encode_request_payload(small_request(), [] { return kNow; });
    for (auto _ : state) {
        // Uses the same instant as the encoding above, so the deadline still lies ahead.
        auto decoded = decode_request_envelope(payload, kNow);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeSmallRequest);

void BM_FrameRoundTrip(benchmark::State& state) {
    const auto payload = encode_response_envelope(status_reply());
    // Writer and reader live across iterations, as on a long connection, so the loop does not pay
    // for constructing them each time.
    FrameWriter writer;
    FrameReader reader;
    for (auto _ : state) {
        (void)writer.write_frame(payload);
        reader.feed(writer.pending());
        // Drops the frame only after the reader was fed; left pending, it would be handed over
        // again in the next iteration.
        writer.consume(writer.pending().size());
        auto frame = reader.next_frame();
        benchmark::DoNotOptimize(frame);
    }
    // Counts four bytes per frame beyond the payload.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (payload.size() + 4)));
}
BENCHMARK(BM_FrameRoundTrip);

// A frame (1 MiB, and about 20 KB) read through prepare/commit in socket-sized pieces of at most
// 64 KiB, the buffer growing with what came: frames back to back on one connection, and each
// frame after the connection went idle (its room freed, so fresh pages each time); beside them,
// the same pieces copied into a buffer sized up front.
constexpr std::size_t kPiece = 64 * 1024;

std::vector<std::uint8_t> large_frame(const benchmark::State& state) {
    FrameWriter writer;
    (void)writer.write_frame(std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 0x5A));
    // Copied into a vector because the writer that holds the pending bytes ends with this
    // function.
    return {writer.pending().begin(), writer.pending().end()};
}

// Plays the part of a socket read loop: it asks for a complete frame, and while there is none it
// copies the next piece into the room the reader offers. The loop ends once the whole frame has
// been fed, so each iteration starts again at the frame's first byte.
void read_in_pieces(benchmark::State& state, bool idle_between) {
    const auto bytes = large_frame(state);
    FrameReader reader;
    for (auto _ : state) {
        std::size_t fed = 0;
        for (;;) {
            auto frame = reader.next_frame();
            if (frame && *frame) {
                benchmark::DoNotOptimize((*frame)->data());
                break;
            }
            auto room = reader.prepare();
            // A piece is limited by the room offered, the bytes left and kPiece. The 1 MiB frame
            // therefore takes at least 16 pieces, while the 20000-byte one can go in a single
            // piece if the room allows it.
            const std::size_t n = std::min({room.size(), bytes.size() - fed, kPiece});
            std::memcpy(room.data(), bytes.data() + fed, n);
            reader.commit(n);
            fed += n;
        }
        // Called between frames, when no partly read frame is held. Its own cost counts towards
        // the iteration.
        if (idle_between) reader.idle();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_LargeFrameInPieces(benchmark::State& state) { read_in_pieces(state, false); }
BENCHMARK(BM_LargeFrameInPieces)->Arg(20000)->Arg(1 << 20);

void BM_LargeFrameAfterIdle(benchmark::State& state) { read_in_pieces(state, true); }
BENCHMARK(BM_LargeFrameAfterIdle)->Arg(20000)->Arg(1 << 20);

void BM_LargeFrameCopyBaseline(benchmark::State& state) {
    const auto bytes = large_frame(state);
    // Allocated and zeroed before the loop, so its pages have been touched already and the loop
    // measures copying alone.
    std::vector<std::uint8_t> target(bytes.size());
    for (auto _ : state) {
        // The last piece may be shorter than kPiece; the 20000-byte frame is copied in one step.
        for (std::size_t fed = 0; fed < bytes.size(); fed += kPiece)
            std::memcpy(target.data() + fed, bytes.data() + fed, std::min(kPiece, bytes.size() - fed));
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LargeFrameCopyBaseline)->Arg(20000)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
