/*
 * Carries a hardware write from a target to a detached thread and logs the ways it can be given
 * up. prepare_background_write resolves the channel up front and packs it with the access handles
 * and device index into a WriteJob, so a target without a usable channel yields no job.
 * start_detached_write runs a body on its own thread, and the remaining functions supply an
 * io_context or log a skipped, timed out or failed write.
 */
#include "quilmet/agent-core/hardware/background.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "quilmet/runtime/io_context.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent_core::hardware {

// Returns null after logging the warning, so the caller must test the pointer before running
// anything on it.
std::unique_ptr<asio::io_context> report_runtime_init_failure(std::string_view label) {
    auto made = runtime::new_io_context();
    if (!made) {
        log::warn(kHardwareTarget, "background write runtime failed to initialise — write skipped",
                  {{"error", made.error()}, {"label", std::string(label)}});
        return nullptr;
    }
    return std::move(made).value();
}

std::optional<WriteJob> prepare_background_write(const HardwareTarget& target, std::string label) {
    const std::uint8_t index = core::hid::route_device_index(target.route);
    auto resolved = resolve_hardware_target(target);
    if (auto* unavailable = std::get_if<HardwareUnavailable>(&resolved)) {
        log::debug(kHardwareTarget, "background write skipped",
                   {{"route", core::hid::fmt_device_route(target.route)},
                    {"label", std::move(label)},
                    {"reason", fmt_hardware_unavailable(*unavailable)}});
        return std::nullopt;
    }
    // The unavailable case has returned above, so the variant must hold a ResolvedDevice here.
    return WriteJob{std::get<ResolvedDevice>(std::move(resolved)), std::move(label), target.handles.receiver_access,
                    target.handles.device_io, index};
}

// True means only that the thread started, not that the write succeeded. On false the body is
// destroyed without having run.
bool start_detached_write(std::string_view label, std::function<void()> body) {
    try {
        // The thread outlives this call, so the closure owns the body, and whatever the body
        // refers to must live as long.
        std::thread([body = std::move(body)] { runtime::run_guarded(body); }).detach();
        return true;
    } catch (const std::system_error& e) {
        log::warn(kHardwareTarget, "background write thread could not be started — write dropped",
                  {{"error", std::string(e.what())}, {"label", std::string(label)}});
        return false;
    }
}

void log_skipped_write(std::string_view label) {
    log::debug(kHardwareTarget, "host device I/O suspended — background write skipped", {{"label", std::string(label)}});
}

void log_timed_out_write(std::string_view label, std::uint8_t index) {
    log::warn(kHardwareTarget, fmt::format("{} timed out (device asleep/unresponsive)", label),
              {{"index", unsigned{index}}});
}

void log_failed_write(std::string_view label, std::uint8_t index, const core::CoreError& error) {
    log::warn(kHardwareTarget, fmt::format("{} failed", label),
              {{"index", unsigned{index}}, {"error", fmt::format("{:?}", error)}});
}

}  // namespace quilmet::agent_core::hardware
