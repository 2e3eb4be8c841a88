// Frames of any bytes, each payload decoded as a request envelope and as a response envelope.
// Until the method table is wired in here, the message part picks one record decoder by the
// method index, so every record decoder sees hostile input.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quilmet/ipc/envelope.hpp"
#include "quilmet/ipc/frame.hpp"
#include "quilmet/ipc/records.hpp"

namespace fuzz {

using namespace quilmet::ipc;

struct AnyRecord {
    std::uint32_t method = 0;
};

template <class T>
DecodeStatus decode_one(Reader& r) {
    T value = WireDefault<T>::make();
    return decode(r, value);
}

DecodeStatus decode(Reader& r, AnyRecord& v) {
    if (auto s = r.read_variant_index(v.method, AGENT_METHOD_COUNT); !s) return s;
    switch (v.method % 16) {
        case 0: return quilmet::ok;
        case 1: return decode_one<AgentStatus>(r);
        case 2: return decode_one<std::vector<MonitorEvent>>(r);
        case 3: return decode_one<quilmet::Result<DpiReading, quilmet::core::CoreError>>(r);
        case 4: return decode_one<WheelMode>(r);
        case 5: return decode_one<BacklightState>(r);
        case 6: return decode_one<FnLockState>(r);
        case 7: return decode_one<LightCommand>(r);
        case 8: return decode_one<std::optional<PairingEvent>>(r);
        case 9: return decode_one<PairingStatus>(r);
        case 10: return decode_one<PairingSelector>(r);
        case 11: return decode_one<DeviceAddress>(r);
        case 12: return decode_one<RingAnswer>(r);
        case 13: return decode_one<quilmet::Result<void, PairingFailure>>(r);
        case 14: return decode_one<AgentIdentity>(r);
        default: return decode_one<std::map<RingSlot, TextPair>>(r);
    }
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilmet::ipc;
    const auto now = Instant(std::chrono::seconds(1000));
    std::span<const std::uint8_t> input(data, size);

    // The input whole as one payload, then as a stream of frames.
    (void)decode_request_payload<fuzz::AnyRecord>(input, now);
    (void)decode_from_bytes<ResponseEnvelopeOf<fuzz::AnyRecord>>(input);

    FrameReader frames;
    frames.feed(input);
    while (true) {
        auto next = frames.next_frame();
        if (!next || !*next) break;
        (void)decode_request_payload<fuzz::AnyRecord>(**next, now);
        (void)decode_from_bytes<ResponseEnvelopeOf<fuzz::AnyRecord>>(**next);
    }
    (void)frames.finish();
    return 0;
}
