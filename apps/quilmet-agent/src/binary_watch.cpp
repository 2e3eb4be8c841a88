/*
 * Polls the agent's own executable from a detached thread and asks the core to stop when the file
 * is removed or replaced. The starting call records a baseline identity of size and modification
 * time, and the loop compares each later probe with it. A single odd reading is not enough: a
 * removal must last several polls, and a replacement must look the same in two changed readings.
 * If the path or baseline cannot be obtained, or the thread cannot start, the watch is disabled
 * with a warning.
 */
#include "quilmet/agent/binary_watch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "quilmet/core/config.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent::binary_watch {

namespace {

constexpr std::size_t kStackSize = 2 * 1024 * 1024;

// A sleep that a spurious wake-up does not cut short.
void sleep_whole(const runtime::Clock& clock, runtime::Duration period) {
    const auto deadline = clock.now() + period;
    while (clock.now() < deadline) clock.sleep_until(deadline);
}

std::string display(const std::filesystem::path& path) {
    return core::config::display_path(path);
}

}  // namespace

// Only ENOENT counts as Missing. Other stat failures, such as a permission error, give Unreadable,
// so they can never add up to a reported removal.
ExecutableProbe read_executable_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Missing{};
        return Unreadable{};
    }
    // Checked before the casts below, where a negative size or nanosecond count would wrap to a
    // large unsigned number.
    if (st.st_size < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return Unreadable{};
    return Present{ExecutableIdentity{
        .size = static_cast<std::uint64_t>(st.st_size),
        .modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
        .modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
    }};
}

// Compares whole path components, so a directory whose name merely contains the translocation name
// does not match.
bool report_removal_for(const std::filesystem::path& path) {
    for (const auto& component : path) {
        if (component.native() == kTranslocationComponent) return false;
    }
    return true;
}

void start_binary_watch(lifecycle::StopRequestSender stop_requests, BinaryWatchPorts ports) {
    auto path = ports.executable_path ? ports.executable_path() : std::nullopt;
    if (!path || path->empty()) {
        log::warn(kTarget, "could not resolve own executable — binary-update watch disabled");
        return;
    }
    // Read on the caller's thread before the watcher is spawned, so a replacement made while the
    // thread starts already differs from the baseline.
    const auto baseline = ports.read_identity(*path);
    const auto* present = std::get_if<Present>(&baseline);
    if (present == nullptr) {
        log::warn(kTarget, "could not stat own executable — binary-update watch disabled",
                  {{"path", display(*path)}});
        return;
    }
    // Must be computed before the path is moved into the watch below.
    const bool report_removal = report_removal_for(*path);
    BinaryWatch watch{
        .path = std::move(*path),
        .baseline = present->identity,
        .candidate = std::nullopt,
        .missing_polls = 0,
        .report_removal = report_removal,
        .stop_requests = std::move(stop_requests),
        .read_identity = std::move(ports.read_identity),
        .clock = ports.clock,
    };
    try {
        runtime::spawn_detached_thread(
            std::string(kThreadName),
            [watch = std::move(watch)]() mutable { run_binary_watch(std::move(watch)); },
            runtime::ThreadOptions{.stack_size = kStackSize});
    } catch (const std::system_error& e) {
        log::warn(kTarget, "could not spawn the binary-update watch thread",
                  {{"error", core::config::IoError::from_errno(e.code().value()).message}});
    }
}

void run_binary_watch(BinaryWatch watch) {
    for (;;) {
        sleep_whole(*watch.clock, kPollPeriod);
        const auto probe = watch.read_identity(watch.path);

        if (std::holds_alternative<Missing>(probe)) {
            watch.candidate.reset();
            // Stops at the maximum instead of wrapping, because with removal reports off the count
            // can keep growing for as long as the file is gone.
            if (watch.missing_polls < std::numeric_limits<std::uint32_t>::max()) ++watch.missing_polls;
            if (watch.missing_polls >= kPollsToConfirmRemoval && watch.report_removal) {
                log::info(kTarget, "own executable is gone — the app was removed; shutting down",
                          {{"path", display(watch.path)}});
                (void)watch.stop_requests.send(lifecycle::Uninstalled{});
                return;
            }
            continue;
        }
        watch.missing_polls = 0;
        const auto* present = std::get_if<Present>(&probe);
        if (present == nullptr) continue;  // unreadable: neither counts nor breaks a candidate

        if (present->identity == watch.baseline) {
            watch.candidate.reset();
            continue;
        }
        // The first sighting of a new identity only becomes the candidate. With baseline A and
        // readings B, C, C, the second C confirms the change, so a file still being written is not
        // reported while it keeps changing.
        if (!watch.candidate || *watch.candidate != present->identity) {
            watch.candidate = present->identity;
            continue;
        }

        // Confirmed. A closed channel hands the message back and drops it, and with it the ack.
        auto [ack, answer] = runtime::oneshot<std::monostate>();
        (void)watch.stop_requests.send(lifecycle::ExecutableChanged{watch.path, std::move(ack)});
        if (!answer.recv()) return;  // the core took the change, or is gone
        // Reached when the core answered, which leaves the watch running. The baseline stays as it
        // was, so the same replacement needs two more matching polls before it is reported again.
        watch.candidate.reset();
        watch.missing_polls = 0;
    }
}

}  // namespace quilmet::agent::binary_watch
