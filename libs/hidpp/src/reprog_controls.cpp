/*
 * Reads a device's table of remappable controls, and hands out shared ReprogControls5 handles. The
 * two queries each make one feature call, pass a failed call's error on unchanged, and unpack the
 * reply bytes. The handle functions go through one process-wide cache, so callers naming the same
 * channel, device and feature index share a handle for as long as somebody holds it.
 */
#include "quilmet/hidpp/reprog_controls.hpp"

#include <map>
#include <mutex>
#include <tuple>

namespace quilmet::hidpp {

asio::awaitable<Result<std::uint8_t, FeatureError>> get_reprog_control_count(FeatureHandle reprog_controls) {
    auto reply = co_await call_feature_function(std::move(reprog_controls), 0, {0x00, 0x00, 0x00});
    if (!reply) co_return err(std::move(reply).error());
    co_return reply->param(0);
}

asio::awaitable<Result<ReprogControlInfo, FeatureError>> get_reprog_control_info(FeatureHandle reprog_controls,
                                                                                 std::uint8_t index) {
    std::array<std::uint8_t, 16> params{};
    params[0] = index;
    auto reply = co_await send_feature_request(std::move(reprog_controls), 1, params);
    if (!reply) co_return err(std::move(reply).error());
    const V20Message& m = *reply;
    // The 16-bit ids arrive high byte first: bytes 0x01 and 0x02 give 0x0102. The flags are split
    // instead, with the low byte at 4 and the high byte at 8, so 0x31 and 0x01 there give 0x0131.
    co_return ReprogControlInfo{
        .cid = static_cast<std::uint16_t>(m.param(0) << 8 | m.param(1)),
        .task_id = static_cast<std::uint16_t>(m.param(2) << 8 | m.param(3)),
        .flags = static_cast<std::uint16_t>(m.param(4) | m.param(8) << 8),
        .position = m.param(5),
        .group = m.param(6),
        .group_mask = m.param(7),
    };
}

}  // namespace quilmet::hidpp

namespace quilmet::hidpp {

namespace {

// Weak entries: a handle holds its channel, so the cache must not keep either alive. A live entry
// keeps its channel, so no other channel can take its address meanwhile.
struct ReprogHandleCache {
    using Key = std::tuple<const HidppChannel*, std::uint8_t, std::uint8_t>;
    // Guards handles. It is held from lookup to insertion, so two callers asking at once cannot
    // each build a handle for one key.
    std::mutex mutex;
    std::map<Key, std::weak_ptr<feature::ReprogControls5>> handles;
};

ReprogHandleCache& reprog_handle_cache() {
    static ReprogHandleCache cache;
    return cache;
}

}  // namespace

std::shared_ptr<feature::ReprogControls5> get_reprog_controls_handle(std::shared_ptr<HidppChannel> channel,
                                                                     std::uint8_t device_index,
                                                                     std::uint8_t feature_index) {
    auto& cache = reprog_handle_cache();
    std::lock_guard lock(cache.mutex);
    // Sweeps out dead entries on each call, as nothing else removes them. It comes before the slot
    // is taken, because it would erase the new entry, still empty, and leave the reference
    // dangling.
    std::erase_if(cache.handles, [](const auto& entry) { return entry.second.expired(); });
    // The key needs the raw pointer while channel still owns it; the move into the new handle
    // comes later.
    auto& slot = cache.handles[{channel.get(), device_index, feature_index}];
    if (auto handle = slot.lock()) return handle;
    auto handle = std::make_shared<feature::ReprogControls5>(std::move(channel), device_index, feature_index);
    slot = handle;
    return handle;
}

ReprogControlsArc new_reprog_controls_arc(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index,
                                          std::uint8_t feature_index) {
    return {get_reprog_controls_handle(std::move(channel), device_index, feature_index), feature_index};
}

}  // namespace quilmet::hidpp
