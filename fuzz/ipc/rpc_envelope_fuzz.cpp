// Frames of any bytes, each payload decoded as a request envelope and as a response envelope of
// the agent's methods.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quilmet/ipc/agent.hpp"
#include "quilmet/ipc/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilmet::ipc;
    const auto now = Instant(std::chrono::seconds(1000));
    std::span<const std::uint8_t> input(data, size);

    // The input whole as one payload, then as a stream of frames.
    (void)decode_request_envelope(input, now);
    (void)decode_response_envelope(input);

    FrameReader frames;
    frames.feed(input);
    while (true) {
        auto next = frames.next_frame();
        if (!next || !*next) break;
        (void)decode_request_envelope(**next, now);
        (void)decode_response_envelope(**next);
    }
    (void)frames.finish();
    return 0;
}
