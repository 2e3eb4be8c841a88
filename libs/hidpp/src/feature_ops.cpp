/*
 * Runs DPI, wheel and haptic calls on feature handles and decodes their replies. An error from
 * call_feature_function is passed on unchanged, while a reply that breaks the layout checked here
 * becomes UnsupportedResponse. DPI lists are big-endian 16-bit values in which zero ends the list
 * and a large value is a step marker joining the value before it to the one after. decode_dpi_list
 * expands such ranges into single values, while decode_extended_dpi_caps keeps them as ranges.
 */
#include "quilmet/hidpp/feature_ops.hpp"

#include <algorithm>
#include <optional>

namespace quilmet::hidpp {

namespace {

constexpr std::uint8_t kReadExtendedDpiFunction = 5;
constexpr std::uint8_t kExtendedDpiListFunction = 2;
constexpr std::uint8_t kHiResWheelCapabilityFunction = 0;
constexpr std::uint8_t kPlayHapticFunction = 4;
constexpr std::uint8_t kMaxLod = 3;

FeatureError unsupported() {
    return FeatureError(FeatureError::UnsupportedResponse{});
}

// The high byte comes first: 0x06 0x40 is 1600. Callers must make sure that at + 1 is in range.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint16_t be16(const V20Message& m, std::size_t at) {
    return static_cast<std::uint16_t>(m.param(at) << 8 | m.param(at + 1));
}

bool is_step_marker(std::uint16_t v) {
    return v >= kDpiStepMarker;
}

}  // namespace

asio::awaitable<Result<ExtendedDpiParameters, FeatureError>> read_extended_dpi(
    std::shared_ptr<const feature::ExtendedAdjustableDpi> handle, std::uint8_t sensor) {
    const FeatureHandle h = *handle;
    auto reply = co_await call_feature_function(h, kReadExtendedDpiFunction, {sensor, 0x00, 0x00});
    if (!reply) co_return err(std::move(reply).error());
    const V20Message& m = *reply;
    // A short reply has just three params, enough for byte 0 and the first value, so the other
    // fields are set to 0.
    if (!m.is_long()) co_return ExtendedDpiParameters{be16(m, 1), 0, 0, 0, m.param(0), 0};
    if (m.param(9) > kMaxLod) co_return err(unsupported());
    co_return ExtendedDpiParameters{be16(m, 1), be16(m, 3), be16(m, 5), be16(m, 7), m.param(0), m.param(9)};
}

asio::awaitable<Result<HiResWheelCapability, FeatureError>> call_hires_wheel(
    std::shared_ptr<const feature::HiResWheel> handle) {
    const FeatureHandle h = *handle;
    auto reply = co_await call_feature_function(h, kHiResWheelCapabilityFunction, {0x00, 0x00, 0x00});
    if (!reply) co_return err(std::move(reply).error());
    const V20Message& m = *reply;
    co_return HiResWheelCapability{(m.param(1) & 0x08) != 0, (m.param(1) & 0x04) != 0, m.param(0), m.param(2),
                                   m.is_long() ? m.param(3) : std::uint8_t{0}};
}

asio::awaitable<Result<V20Message, FeatureError>> play_haptic_feedback(
    std::shared_ptr<const feature::HapticFeedback> handle, std::uint8_t waveform) {
    const FeatureHandle h = *handle;
    co_return co_await call_feature_function(h, kPlayHapticFunction, {waveform, 0x00, 0x00});
}

// Returns sorted values without duplicates. For example 400, a marker with step 300, then 1200
// gives 400, 700, 1000 and 1200: the upper value is added separately, so it is present even when
// the steps miss it.
Result<std::vector<std::uint16_t>, FeatureError> decode_dpi_list(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kDpiListBytes) return err(unsupported());
    std::vector<std::uint16_t> out;
    std::size_t offset = 0;
    while (offset < kDpiListBytes) {
        const std::uint16_t entry = be16(bytes, offset);
        if (entry == 0) break;
        if (!is_step_marker(entry)) {
            out.push_back(entry);
            offset += 2;
            continue;
        }
        const std::uint32_t step = entry & 0x1FFF;
        // Step 0 would keep the loop below from advancing, and a range needs a value before it to
        // start from. Offsets are even, so 10 is the last place where a marker may stand.
        if (step == 0 || offset > 11 || out.empty()) return err(unsupported());
        const std::uint32_t hi = be16(bytes, offset + 2);
        if (hi < out.back()) return err(unsupported());
        // 32-bit: with a 16-bit sum, last + step could wrap below hi and never end.
        for (std::uint32_t v = std::uint32_t{out.back()} + step; v < hi; v += step)
            out.push_back(static_cast<std::uint16_t>(v));
        out.push_back(static_cast<std::uint16_t>(hi));
        offset += 4;
    }
    if (out.empty()) return err(unsupported());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Holds one value back in pending, because only the next entry shows whether it stands alone or
// starts a range. 400, marker with step 100, 1600, 3200, 0 gives a Range from 400 to 1600 with
// step 100, then Single 3200.
Result<std::vector<DpiListEntry>, FeatureError> decode_extended_dpi_caps(std::span<const std::uint8_t> bytes) {
    using Single = DpiListEntry::Single;
    using Range = DpiListEntry::Range;
    const std::size_t n = bytes.size();
    std::optional<std::size_t> end;
    for (std::size_t e = 0; e + 1 < n; e += 2) {
        if (bytes[e] == 0 && bytes[e + 1] == 0) {
            end = e;
            break;
        }
    }
    // A list without a terminator, or with nothing before it, is refused.
    if (!end || *end == 0) return err(unsupported());
    const std::size_t e = *end;
    auto at = [&](std::size_t off) { return be16(bytes, off); };

    std::vector<DpiListEntry> out;
    std::uint16_t pending = at(0);
    if (is_step_marker(pending)) return err(unsupported());
    bool pending_emitted = false;  // the pending value closed a Range
    std::size_t off = 2;
    while (off < e) {
        const std::uint16_t entry = at(off);
        if (is_step_marker(entry)) {
            const std::uint16_t step = entry & 0x1FFF;
            if (step == 0 || off + 4 > e) return err(unsupported());
            const std::uint16_t hi = at(off + 2);
            if (is_step_marker(hi) || hi < pending) return err(unsupported());
            out.push_back({Range{pending, hi, step}});
            // The upper value may also start the next range: 400, step 50, 800, step 100, 1600
            // gives ranges 400 to 800 and 800 to 1600. The flag keeps 800 from also coming out as
            // a Single.
            pending = hi;
            pending_emitted = true;
            off += 4;
            continue;
        }
        if (!pending_emitted) {
            out.push_back({Single{pending}});
            pending = entry;
            off += 2;
            continue;
        }
        // Right after a Range: this entry starts the next range or stands alone.
        if (off + 2 >= e) {
            out.push_back({Single{entry}});
            return out;
        }
        // Looks one entry further. Before a marker, entry is held back as the start of a range;
        // otherwise it is a Single and next is held back, so two entries are consumed.
        const std::uint16_t next = at(off + 2);
        if (is_step_marker(next)) {
            pending = entry;
            pending_emitted = false;
            off += 2;
            continue;
        }
        out.push_back({Single{entry}});
        pending = next;
        pending_emitted = false;
        off += 4;
    }
    if (!pending_emitted) out.push_back({Single{pending}});
    return out;
}

asio::awaitable<Result<std::vector<DpiListEntry>, FeatureError>> read_extended_dpi_caps(
    std::shared_ptr<const feature::ExtendedAdjustableDpi> handle, std::uint8_t sensor) {
    const FeatureHandle h = *handle;
    std::vector<std::uint8_t> gathered;
    for (std::uint8_t page = 0; page < kExtendedDpiListPages; ++page) {
        const std::array<std::uint8_t, 3> sent{sensor, 0x00, page};
        auto reply = co_await call_feature_function(h, kExtendedDpiListFunction, sent);
        if (!reply) co_return err(std::move(reply).error());
        const V20Message& m = *reply;
        // The reply repeats the three request bytes, so a mismatch means it does not belong to
        // this sensor and page.
        if (m.param(0) != sent[0] || m.param(1) != sent[1] || m.param(2) != sent[2]) co_return err(unsupported());
        for (std::size_t i = 3; i < 16; ++i) gathered.push_back(m.param(i));
        // Each page adds 13 bytes, an odd number, so an entry can be split over two pages.
        // Scanning from the start of the gathered bytes keeps the pairs aligned, and the first
        // zero pair ends the paging.
        for (std::size_t z = 0; z + 1 < gathered.size(); z += 2) {
            if (gathered[z] == 0 && gathered[z + 1] == 0) co_return decode_extended_dpi_caps(gathered);
        }
    }
    co_return err(unsupported());
}

}  // namespace quilmet::hidpp
