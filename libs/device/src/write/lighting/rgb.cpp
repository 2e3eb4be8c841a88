/*
 * Gives each lighting cluster of a device a static colour, taking software control for the purpose
 * and handing back the earlier state if the writing fails. The order matters: find a static effect
 * in each cluster, save the software control state, take control, then write the clusters one by
 * one. Discovery and saving run as guarded steps, while take-over and writing check the guard only
 * between requests. After a failure in that last phase the saved state is sent back, provided the
 * device is still reachable.
 */
#include "quilmet/device/write/lighting/rgb.hpp"

#include <fmt/format.h>

#include "quilmet/device/operation_error.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/hidpp/request.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device::write {

namespace {

constexpr std::string_view kLogTarget = "quilmet_device::write::lighting::rgb";
constexpr std::uint8_t kInfoFunction = 0;
constexpr std::uint8_t kClusterEffectFunction = 1;
constexpr std::uint8_t kSoftwareControlFunction = 5;
constexpr std::uint8_t kAll = 0xFF;
constexpr std::uint8_t kSoftwareControlBit = 0x01;
constexpr std::size_t kEffectFlagByte = 12;

using RgbHandle = std::shared_ptr<const hidpp::feature::RgbEffects>;

// A request that ran out of its own time is the step's time-out.
core::CoreError rgb_error(hidpp::FeatureError error) {
    if (const auto* channel = std::get_if<hidpp::FeatureError::Channel>(&error.value);
        channel != nullptr && std::holds_alternative<hidpp::HidppError::Timeout>(channel->error.value)) {
        return map_rgb_effect_error(RgbEffectStepTimeout{});
    }
    return map_rgb_effect_error(std::move(error));
}

// Answers three queries for find_static_effects, depending on its arguments: 0xFF twice for the
// cluster count, a cluster and 0xFF for its effect count, and a cluster and an effect for that
// effect's id.
asio::awaitable<WriteResult<hidpp::V20Message>> rgb_get_info(RgbHandle handle, std::uint8_t a, std::uint8_t b) {
    auto reply = co_await hidpp::call_feature_function(handle->handle(), kInfoFunction, {a, b, 0});
    if (!reply) co_return err(rgb_error(std::move(reply).error()));
    co_return std::move(reply).value();
}

// Keeps the two bytes that request_rgb_reply later sends back, so what is read here is enough for
// the restore.
asio::awaitable<WriteResult<SoftwareControlState>> rgb_read_software_control(RgbHandle handle) {
    auto reply = co_await hidpp::call_feature_function(handle->handle(), kSoftwareControlFunction, {0, 0, 0});
    if (!reply) co_return err(rgb_error(std::move(reply).error()));
    co_return SoftwareControlState{reply->param(1), reply->param(2)};
}

// The lighting-effects form of the request routine: it parks behind same-header requests and
// its 5 s start once the request is written. With `echo` the reply must repeat the first three
// parameters.
asio::awaitable<WriteResult<void>> request_rgb(const hidpp::FeatureHandle& handle, hidpp::V20Message message,
                                               bool echo) {
    const std::uint32_t header = message.header().packed();
    const bool index_zero = !hidpp::is_receiver_node(*handle.channel());
    hidpp::ReplyMatcher matcher;
    if (echo) {
        const hidpp::V20EchoMatch state{header, {message.param(0), message.param(1), message.param(2)}, index_zero};
        // Both matchers capture by value because they are moved into the request and must not
        // refer to locals of this function.
        matcher = [state](const hidpp::HidppMessage& m) { return hidpp::match_v20_reply_echo(state, m); };
    } else {
        matcher = [header, index_zero](const hidpp::HidppMessage& m) {
            return hidpp::match_v20_reply(header, m, index_zero);
        };
    }
    auto answer = co_await hidpp::request_timed_from_send(handle.channel(), message.to_hidpp(), std::move(matcher));
    // Channel failures and error replies both come out of the decoding as one error; the content
    // of a good reply is not used.
    auto decoded = hidpp::decode_v20_reply(std::move(answer), header);
    if (!decoded) co_return err(rgb_error(std::move(decoded).error()));
    co_return ok;
}

// Function 5 [1, a, b]: writes the software control.
asio::awaitable<WriteResult<void>> request_rgb_reply(RgbHandle handle, std::uint8_t a, std::uint8_t b) {
    const hidpp::FeatureHandle& h = handle->handle();
    auto message = hidpp::V20Message::make_short(hidpp::build_v20_header(h, kSoftwareControlFunction), {0x01, a, b});
    // The echo check ties the reply to these exact bytes, so a reply to a software control write
    // with other values is not taken for this one.
    co_return co_await request_rgb(h, message, true);
}

asio::awaitable<WriteResult<void>> rgb_set_cluster_effect(RgbHandle handle, StaticEffectSlot slot,
                                                          LightingColour colour) {
    const hidpp::FeatureHandle& h = handle->handle();
    std::array<std::uint8_t, 16> params{slot.cluster, slot.effect, colour.r, colour.g, colour.b};
    params[kEffectFlagByte] = 0x01;
    auto message = hidpp::V20Message::make_long(hidpp::build_v20_header(h, kClusterEffectFunction), params);
    // Without the echo check, a reply is matched by its header alone.
    co_return co_await request_rgb(h, message, false);
}

asio::awaitable<WriteResult<RgbHandle>> open_rgb_effects(std::shared_ptr<hidpp::HidppChannel> channel,
                                                         std::uint8_t index) {
    auto device = co_await open_write_device(std::move(channel), index);
    if (!device) co_return err(std::move(device).error());
    auto handle = co_await resolve_feature<hidpp::feature::RgbEffects>(*device);
    if (!handle) co_return err(std::move(handle).error());
    co_return RgbHandle(std::move(handle).value());
}

// Take-over and writing: not under the guard's timer, each request has its own 5 s.
asio::awaitable<WriteResult<void>> take_over_and_write(RgbHandle handle, const StaticEffectPlan& plan,
                                                       SoftwareControlState saved, LightingColour colour,
                                                       const LightingGuard& guard) {
    // The OR keeps the other flags: saved flags of 0x04 are sent as 0x05, and the second byte goes
    // back unchanged.
    auto taken = co_await request_rgb_reply(handle, static_cast<std::uint8_t>(saved.flags | kSoftwareControlBit),
                                            saved.byte2);
    if (!taken) co_return taken;
    const runtime::Clock& clock = handle->channel()->clock();
    for (const auto& slot : plan) {
        // A request under way is not interrupted, so cancellation or a passed deadline is noticed
        // here, before the next cluster is written.
        if (auto checked = check_lighting_guard(guard); !checked) co_return checked;
        auto set = co_await rgb_set_cluster_effect(handle, slot, colour);
        if (!set) co_return set;
        (void)co_await hidpp::sleep_until(clock, clock.now() + kLightingWritePause);
    }
    // Cancellation or expiry during the last request or pause still turns the result into an
    // error, which makes the caller restore the old state.
    co_return check_lighting_guard(guard);
}

}  // namespace

// Plans one slot per cluster and only reads from the device, so a failure here needs no restore. A
// single cluster without a static effect makes the whole plan unsupported, which avoids colouring
// just part of the device.
asio::awaitable<WriteResult<StaticEffectPlan>> find_static_effects(RgbHandle handle, const LightingGuard& guard) {
    const core::CoreError unsupported = core::CoreError::FeatureUnsupported{kRgbEffectsFeatureId};
    auto device_info = co_await run_guarded_lighting_step(guard, rgb_get_info(handle, kAll, kAll));
    if (!device_info) co_return err(std::move(device_info).error());
    const std::uint8_t clusters = device_info->param(2);
    StaticEffectPlan plan;
    plan.reserve(clusters);
    for (std::uint8_t c = 0; c < clusters; ++c) {
        auto cluster_info = co_await run_guarded_lighting_step(guard, rgb_get_info(handle, c, kAll));
        if (!cluster_info) co_return err(std::move(cluster_info).error());
        const std::uint8_t effects = cluster_info->param(4);  // 0 in a short reply
        std::optional<StaticEffectSlot> found;
        // The search stops at the first match, and a cluster that reports no effects skips the
        // loop and counts as having none.
        for (std::uint8_t e = 0; e < effects && !found; ++e) {
            auto effect_info = co_await run_guarded_lighting_step(guard, rgb_get_info(handle, c, e));
            if (!effect_info) co_return err(std::move(effect_info).error());
            // The id arrives high byte first: 0x12 and 0x34 give 0x1234.
            const auto id = static_cast<std::uint16_t>(effect_info->param(2) << 8 | effect_info->param(3));
            if (id == kStaticEffectId) found = StaticEffectSlot{c, e};
        }
        if (!found) co_return err(unsupported);
        plan.push_back(*found);
    }
    // A device that reports no clusters never enters the loop, so it has to be rejected
    // separately.
    if (plan.empty()) co_return err(unsupported);
    co_return plan;
}

asio::awaitable<WriteResult<void>> set_rgb_effect_with_restore(std::shared_ptr<hidpp::HidppChannel> channel,
                                                               std::uint8_t device_index, LightingColour colour,
                                                               const LightingGuard& guard) {
    auto opened = co_await run_guarded_lighting_step(guard, open_rgb_effects(std::move(channel), device_index));
    if (!opened) co_return err(std::move(opened).error());
    const RgbHandle handle = std::move(opened).value();

    auto plan = co_await find_static_effects(handle, guard);
    if (!plan) co_return err(std::move(plan).error());
    auto saved = co_await run_guarded_lighting_step(guard, rgb_read_software_control(handle));
    if (!saved) co_return err(std::move(saved).error());
    // The last check before software control changes hands; leaving here requires nothing to be
    // undone.
    if (auto checked = check_lighting_guard(guard); !checked) co_return checked;

    // A failed take-over goes to the restore as well, since a request without a good reply may
    // still have reached the device.
    auto written = co_await take_over_and_write(handle, *plan, *saved, colour, guard);
    if (written) co_return ok;

    // Only the gate and the route decide whether the device can still be given its state back.
    auto restored = check_lighting_route(guard);
    if (restored) restored = co_await request_rgb_reply(handle, saved->flags, saved->byte2);
    // After a successful restore the caller gets the original write error. If the restore fails,
    // the caller gets that error instead and the write error appears only in the log.
    if (restored) co_return written;
    log::warn(kLogTarget, "RGB control restoration incomplete",
              {{"index", unsigned{device_index}},
               {"error", fmt::format("{:?}", written.error())},
               {"restore_error", fmt::format("{:?}", restored.error())}});
    co_return restored;
}

}  // namespace quilmet::device::write
