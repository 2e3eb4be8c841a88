// Any bytes as one connection's inbound stream, through the request channel's read passes: split
// into reads at sizes the input picks, then the end of the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "quilmet/ipc/request_channel.hpp"
#include "quilmet/runtime/log.hpp"

namespace {

using namespace quilmet::ipc;

class InputStream final : public ByteStream {
  public:
    explicit InputStream(std::span<const std::uint8_t> input) : input_(input) {}
    std::optional<quilmet::Result<std::size_t, IoError>> poll_read(std::span<std::uint8_t> into,
                                                                   const WaiterPtr&) override {
        if (input_.empty()) return quilmet::Result<std::size_t, IoError>(std::size_t{0});
        // The first byte of each read picks its size, so frames straddle reads.
        const std::size_t want = std::size_t{input_[0]} + 1;
        input_ = input_.subspan(1);
        const std::size_t n = std::min({want, into.size(), input_.size()});
        std::copy_n(input_.begin(), n, into.begin());
        input_ = input_.subspan(n);
        return quilmet::Result<std::size_t, IoError>(n);
    }
    std::optional<quilmet::Result<std::size_t, IoError>> poll_write(std::span<const std::uint8_t> bytes,
                                                                    const WaiterPtr&) override {
        return quilmet::Result<std::size_t, IoError>(bytes.size());
    }
    std::optional<quilmet::Result<void, IoError>> poll_flush(const WaiterPtr&) override {
        return quilmet::Result<void, IoError>();
    }

  private:
    std::span<const std::uint8_t> input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        quilmet::log::set_filter("off");
        return true;
    }();
    (void)quiet;
    RequestChannelOptions options;
    options.random_span_id = [] { return std::uint64_t{1}; };
    RequestChannel channel(std::make_unique<InputStream>(std::span(data, size)), options);
    std::vector<AdmittedRequest> admitted;
    for (int pass = 0; pass < 100000; ++pass) {
        auto polled = channel.poll_request_channel(nullptr);
        if (auto* request = std::get_if<AdmittedRequest>(&polled)) {
            // Every other request is answered at once, the rest stay in flight.
            if (request->request_id % 2 == 0) {
                (void)channel.in_flight().release_request(request->request_id);
            } else {
                admitted.push_back(std::move(*request));
            }
            continue;
        }
        break;  // finished, pending or a read error
    }
    return 0;
}
