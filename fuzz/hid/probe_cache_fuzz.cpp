// Any bytes as the probe cache file: a snapshot or a rejection, never a crash. An accepted
// document is written back and must read as the same snapshot, and write the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quilmet/hid/probe_cache/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilmet::hid;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto snapshot = read_probe_cache_document(text);
    if (!snapshot) return 0;
    const auto written = write_probe_cache_document(*snapshot);
    auto again = read_probe_cache_document(written);
    if (!again || !(*again == *snapshot)) std::abort();
    if (write_probe_cache_document(*again) != written) std::abort();
    return 0;
}
