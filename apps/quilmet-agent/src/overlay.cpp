/*
 * Keeps an overlay helper process running and asks leftover ones to leave. Each supervisor pass
 * reads the role from two files: a lock on one tells whether the role is held, and the text of the
 * other tells by whom. A free role leads to a launch and a wait for the helper's exit; a held one
 * leads to waiting or to an eviction, by pid when the claim is readable and by executable image
 * when it is not. Events go through evict_stale_overlay, which both logs and evicts. The
 * held_since, backoff and warned values carry over from pass to pass.
 */
#include "quilmet/agent/overlay.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/environment.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/core/text/unicode.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::agent {

namespace fs = std::filesystem;

namespace {

// A system error as messages show it: "{description} (os error {n})".
std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

// Call this straight after the failing system call, because any later call may overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Plain decimal digits after at most one "+", within the type's range.
template <class T>
std::optional<T> parse_claim_number(std::string_view text) {
    // from_chars does not accept a leading plus, so it is stripped here. "+7" gives 7, while
    // "++7", "-1", "7 " and a lone "+" are rejected by the checks below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches digits that overflow the type: "4294967296" passes the digit loop but fails here for
    // a 32-bit number.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Adapts a real child process to the HelperChild interface, so supervise_once can work with this
// one or with whatever ports.launch supplies. It owns the child handle for as long as the
// supervisor waits on it.
class SpawnedHelper final : public HelperChild {
  public:
    explicit SpawnedHelper(runtime::Child child) : child_(std::move(child)) {}
    std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_.pid()); }
    Result<runtime::ExitStatus, std::error_code> wait() override { return child_.wait(); }

  private:
    runtime::Child child_;
};

Result<std::unique_ptr<HelperChild>, std::error_code> spawn_helper(
    const fs::path& helper, std::vector<std::pair<std::string, std::string>> env) {
    runtime::SpawnSpec spec;
    spec.program = helper.string();
    spec.env = std::move(env);
    auto child = runtime::spawn_child(spec);
    if (!child) return err(child.error());
    return std::unique_ptr<HelperChild>(std::make_unique<SpawnedHelper>(std::move(child).value()));
}

// A self_pid of 0 means "not set" and is replaced by the real process id. The value is what keeps
// evict_by_image from picking the agent itself.
std::uint32_t self_pid_of(const SupervisorPorts& ports) {
    return ports.self_pid != 0 ? ports.self_pid : static_cast<std::uint32_t>(::getpid());
}

// The first two outcomes are warnings because no process was signalled and the role stays held.
// The last two mean one process was asked to leave, whether or not it did.
void log_image_eviction(const TakeoverProbe& probe) {
    const auto image = probe.image ? core::config::display_path(*probe.image) : std::string();
    switch (probe.kind) {
        case TakeoverProbe::Kind::NoCandidate:
            log::warn(kOverlayTarget,
                      "no process is running any overlay image of ours — the role is held by something else");
            return;
        case TakeoverProbe::Kind::Ambiguous:
            log::warn(
                kOverlayTarget,
                "several processes share this overlay image — left them alone rather than guess which one "
                "holds the role",
                {{"running", probe.running}, {"image", image}});
            return;
        case TakeoverProbe::Kind::Left:
        case TakeoverProbe::Kind::Stubborn:
            log::info(kOverlayTarget, "asked the unidentified overlay to leave",
                      {{"outcome", probe.kind == TakeoverProbe::Kind::Left ? "Left" : "Stubborn"},
                       {"image", image}});
            return;
    }
}

}  // namespace

// --- Where the helper is ---------------------------------------------------------------------

std::vector<fs::path> locate_overlay_helper(const fs::path& executable) {
    static constexpr std::string_view kBundles[] = {"Quilmet Overlay Dev.app", "Quilmet Overlay.app",
                                                    "QuilmetOverlay.app"};
    std::vector<fs::path> out;
    // Walks from the executable towards the root, so with nested bundles the innermost one's
    // candidates come first. Each bundle adds three paths, in the order of kBundles, and none is
    // checked for existence here.
    for (fs::path p = executable;; p = p.parent_path()) {
        if (core::config::is_bundle_name(p.filename().string())) {
            for (auto bundle : kBundles) {
                out.push_back(p / "Contents" / "Library" / "LoginItems" / bundle / "Contents" / "MacOS" /
                              kOverlayHelperName);
            }
        }
        // Ends the walk at the root, whose parent is itself, and for a relative path once the
        // parent has become empty.
        if (!p.has_relative_path() || p == p.parent_path()) break;
    }
    return out;
}

// Lists candidates in order of preference: next to the executable, then inside enclosing bundles,
// then the first match on the search path. Only the last kind is checked on disk, so a caller must
// expect entries that do not exist. Without an executable path the list is empty, even if the
// search path holds a helper.
std::vector<fs::path> find_overlay_helper(const std::optional<fs::path>& executable,
                                          const std::optional<std::string>& path_variable,
                                          const fs::path& cwd) {
    std::vector<fs::path> out;
    if (!executable) return out;
    if (executable->has_parent_path()) out.push_back(executable->parent_path() / kOverlayHelperName);
    for (auto& candidate : locate_overlay_helper(*executable)) out.push_back(std::move(candidate));
    if (path_variable) {
        std::string_view rest(*path_variable);
        for (;;) {
            const auto colon = rest.find(':');
            const auto entry = rest.substr(0, colon);
            // An empty entry stands for the current directory: "/a::/b" tries /a, then cwd, then
            // /b. At the last entry colon is npos, so substr takes the whole rest.
            const fs::path candidate = (entry.empty() ? cwd : fs::path(entry)) / kOverlayHelperName;
            std::error_code ec;
            // The error_code overload makes a missing or unreadable directory count as no match
            // instead of throwing.
            if (fs::is_regular_file(candidate, ec)) {
                out.push_back(candidate);
                break;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return out;
}

std::vector<fs::path> find_overlay_helper() {
    std::error_code ec;
    // If the current directory cannot be read this yields an empty path rather than an exception.
    auto cwd = fs::current_path(ec);
    return find_overlay_helper(core::config::current_executable_path(),
                               core::config::process_environment().var("PATH"), cwd);
}

std::optional<fs::path> current_config_dir() {
    return core::config::config_dir(core::config::build_profile());
}

// --- The role --------------------------------------------------------------------------------

OverlayRole overlay_role_paths(fs::path dir) {
    return OverlayRole{core::config::join_path(dir, "overlay.lock"),
                       core::config::join_path(dir, "overlay.claim")};
}

// Reads "key = value" lines, skipping blank lines, # comments, lines without an equals sign and
// unknown keys. run, compat and pid are required; started_at and image are optional. When a key is
// repeated the last value wins, provided all its numeric values parse. "run=7", "compat=1",
// "pid=412" is the smallest kind of claim that yields a record.
std::optional<RoleRecord> parse_role_claim(std::string_view text) {
    // These are views into the caller's text, so they hold only during this call; the image is
    // copied into the record at the end.
    std::optional<std::string_view> run, compat, pid, started_at, image;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::text::trim_unicode_space(line);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = core::text::trim_unicode_space(line.substr(0, eq));
        const auto value = core::text::trim_unicode_space(line.substr(eq + 1));
        if (key == "run")
            run = value;
        else if (key == "compat")
            compat = value;
        else if (key == "pid")
            pid = value;
        else if (key == "started_at")
            started_at = value;
        else if (key == "image")
            image = value;
        else
            continue;
        // Any value of a known key that does not parse spoils the claim, even if a later line
        // would give the key another.
        const bool numeric = key != "image";
        // pid is held to 32 bits and the other numbers to 64, so "pid=4294967296" voids the claim
        // while the same figure for run is fine. This check also makes the unguarded dereferences
        // below valid.
        if (numeric && !(key == "pid" ? parse_claim_number<std::uint32_t>(value).has_value()
                                      : parse_claim_number<std::uint64_t>(value).has_value())) {
            return std::nullopt;
        }
    }
    if (!run || !compat || !pid) return std::nullopt;
    RoleRecord record;
    record.run = *parse_claim_number<std::uint64_t>(*run);
    record.compat = *parse_claim_number<std::uint64_t>(*compat);
    record.pid = *parse_claim_number<std::uint32_t>(*pid);
    if (started_at) record.started_at = parse_claim_number<std::uint64_t>(*started_at);
    // An empty image is treated as absent, which lets judge_tenant fall back to the start time
    // instead of comparing against an empty path.
    if (image && !image->empty()) record.image = fs::path(std::string(*image));
    return record;
}

// Probes the role by trying to take its lock without blocking. The lock is dropped again before
// returning, so a free result is only a snapshot and reserves nothing. The claim file is consulted
// only when the lock is held, which keeps a claim left behind by a dead process from counting as a
// tenant.
Result<RoleState, std::error_code> read_role(const OverlayRole& role) {
    const int fd = ::open(role.lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // With no lock file there is nothing to hold, so the role is free; other open errors are
        // passed to the caller.
        if (errno == ENOENT) return RoleState{RoleFree{}};
        return err(last_error());
    }
    int locked = 0;
    // A signal can interrupt flock, so EINTR is retried rather than reported.
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Saved before close, which may change errno.
    const int lock_errno = errno;
    // Closing the file releases a lock just taken.
    ::close(fd);
    if (locked == 0) return RoleState{RoleFree{}};
    // EWOULDBLOCK is the one failure that means another holder; anything else is a real error.
    if (lock_errno != EWOULDBLOCK) return err(std::error_code(lock_errno, std::system_category()));

    std::ifstream in(role.claim, std::ios::binary);
    // The lock proves there is a tenant, so an absent, unreadable or malformed claim gives "held,
    // unidentified" and not "free" or an error.
    if (!in) return RoleState{RoleHeldUnidentified{}};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !runtime::is_valid_utf8(text)) return RoleState{RoleHeldUnidentified{}};
    if (auto record = parse_role_claim(text)) return RoleState{RoleHeld{std::move(*record)}};
    return RoleState{RoleHeldUnidentified{}};
}

// --- Asking a tenant to leave ----------------------------------------------------------------

std::string_view identity_verdict_name(IdentityVerdict verdict) {
    switch (verdict) {
        case IdentityVerdict::Same:
            return "Same";
        case IdentityVerdict::Different:
            return "Different";
        case IdentityVerdict::Inconclusive:
            return "Inconclusive";
    }
    return "Inconclusive";
}

std::string_view takeover_signal_name(TakeoverSignal::Kind kind) {
    switch (kind) {
        case TakeoverSignal::Kind::AlreadyGone:
            return "AlreadyGone";
        case TakeoverSignal::Kind::Left:
            return "Left";
        case TakeoverSignal::Kind::Refused:
            return "Refused";
        case TakeoverSignal::Kind::Stubborn:
            return "Stubborn";
    }
    return "Stubborn";
}

// Decides whether the process now at the recorded pid is the one that wrote the claim, since pids
// are reused. With both images known, they must match and the start times must not disagree.
// Without an image pair the start time alone decides, and with neither the caller's
// evict_unconfirmed flag does.
IdentityVerdict judge_tenant(const RoleRecord& record, const ProcessIdentity& process,
                             bool evict_unconfirmed) {
    std::optional<bool> same_start;
    if (record.started_at && process.start_time) same_start = *record.started_at == *process.start_time;
    if (record.image && process.executable) {
        // An unset same_start is not equal to false, so an unknown start time does not reject a
        // matching image. Equal images with start times 100 and 250 give Different.
        if (same_start == false || !runtime::same_path_components(*record.image, *process.executable)) {
            return IdentityVerdict::Different;
        }
        return IdentityVerdict::Same;
    }
    if (same_start) return *same_start ? IdentityVerdict::Same : IdentityVerdict::Different;
    return evict_unconfirmed ? IdentityVerdict::Same : IdentityVerdict::Inconclusive;
}

TakeoverSignal evict_tenant(const RoleRecord& record, const EvictionPolicy& policy,
                            const EvictionPorts& ports) {
    auto process = ports.processes->lookup(record.pid);
    if (!process) return {TakeoverSignal::Kind::AlreadyGone};
    const auto verdict = judge_tenant(record, *process, policy.evict_unconfirmed);
    // Nothing is signalled unless the verdict is Same. The verdict is passed along only here, as
    // the reason for the refusal.
    if (verdict != IdentityVerdict::Same) return {TakeoverSignal::Kind::Refused, verdict};
    const auto outcome = runtime::terminate_and_wait(*ports.processes, *ports.clock, *process, policy);
    return {outcome == runtime::TerminateOutcome::Left ? TakeoverSignal::Kind::Left
                                                       : TakeoverSignal::Kind::Stubborn};
}

std::vector<ProcessIdentity> find_process_by_image(const std::vector<ProcessIdentity>& snapshot,
                                                   std::uint32_t self_pid, const fs::path& image) {
    std::vector<ProcessIdentity> out;
    for (const auto& process : snapshot) {
        // Processes whose executable is unknown can never match, and the agent's own process is
        // left out.
        if (process.pid == self_pid || !process.executable) continue;
        if (runtime::same_path_components(*process.executable, image)) out.push_back(process);
    }
    return out;
}

// Fallback for a tenant without a usable claim. One snapshot serves all candidates, and the first
// candidate image with a running process settles the result: later ones are not tried, even after
// an ambiguous match. With two processes on that image neither is signalled, and the count 2 is
// returned.
TakeoverProbe evict_by_image(const std::vector<fs::path>& candidates, std::uint32_t self_pid,
                             const EvictionPolicy& policy, const EvictionPorts& ports) {
    const auto snapshot = ports.processes->snapshot();
    for (const auto& image : candidates) {
        auto running = find_process_by_image(snapshot, self_pid, image);
        if (running.empty()) continue;
        if (running.size() > 1) return {TakeoverProbe::Kind::Ambiguous, running.size(), image};
        const auto outcome =
            runtime::terminate_and_wait(*ports.processes, *ports.clock, running.front(), policy);
        return {outcome == runtime::TerminateOutcome::Left ? TakeoverProbe::Kind::Left
                                                           : TakeoverProbe::Kind::Stubborn,
                0, image};
    }
    return {TakeoverProbe::Kind::NoCandidate, 0, std::nullopt};
}

// --- The supervisor --------------------------------------------------------------------------

EvictionPolicy supervisor_eviction_policy() {
    using namespace std::chrono_literals;
    EvictionPolicy policy;
    policy.limit = 5s;
    policy.poll = 100ms;
    policy.kill_grace = 2s;
    // Makes judge_tenant answer Inconclusive when neither image nor start time can be compared, so
    // evict_tenant refuses instead of acting on a bare pid.
    policy.evict_unconfirmed = false;
    return policy;
}

// Logs a supervisor event and carries out the eviction it calls for. The caller keeps warned
// between calls: the first unidentified event in a row warns and tries an eviction by image,
// repeats only log at debug level, and any other event rearms it.
void evict_stale_overlay(bool& warned, const SupervisorEvent& event, const SupervisorPorts& ports) {
    const auto text = fmt::format("{}", event);
    if (std::holds_alternative<event::UnidentifiedTenant>(event)) {
        if (warned) {
            log::debug(kOverlayTarget, text);
            return;
        }
        // Set before the attempt and regardless of its outcome, so a stubborn or ambiguous tenant
        // is not signalled again on each poll.
        warned = true;
        log::warn(kOverlayTarget, text);
        auto candidates = ports.helper_candidates ? ports.helper_candidates() : std::vector<fs::path>{};
        log_image_eviction(
            evict_by_image(candidates, self_pid_of(ports), supervisor_eviction_policy(), ports.eviction));
        return;
    }
    warned = false;
    // Reported on every poll while the role is held, hence the debug level.
    if (std::holds_alternative<event::RoleHeld>(event)) {
        log::debug(kOverlayTarget, text);
        return;
    }
    log::info(kOverlayTarget, text);
    if (const auto* finished = std::get_if<event::FinishedRun>(&event)) {
        const auto outcome = evict_tenant(finished->claim, supervisor_eviction_policy(), ports.eviction);
        if (outcome.kind == TakeoverSignal::Kind::Refused) {
            log::warn(kOverlayTarget, "left the overlay alone — its pid no longer matches",
                      {{"sameness", identity_verdict_name(outcome.verdict)}});
        } else {
            log::info(kOverlayTarget, "asked the superseded overlay to leave",
                      {{"outcome", takeover_signal_name(outcome.kind)}});
        }
    }
}

// Runs one pass: read the role, then either wait, evict or launch. Each path ends in a sleep,
// which keeps the endless loop in run_overlay_supervisor from spinning. The launch path also
// blocks until the helper exits.
void supervise_once(OverlaySupervisor& supervisor, bool& warned, const SupervisorPorts& ports) {
    const auto& clock = *ports.eviction.clock;
    const auto report = [&](const SupervisorEvent& event) { evict_stale_overlay(warned, event, ports); };

    auto reading = ports.read_role(supervisor.role);
    if (!reading) {
        log::warn(kOverlayTarget, "could not read the Ravezer Idoz overlay role",
                  {{"error", os_error_text(reading.error())}});
        clock.sleep_for(supervisor.poll);
        return;
    }
    runtime::Duration held{};
    // Time since waiting began, clamped at zero in case the clock reads earlier than the stored
    // moment.
    if (supervisor.held_since)
        held = std::max(runtime::Duration::zero(), clock.now() - *supervisor.held_since);

    bool wait = false;
    if (const auto* tenant = std::get_if<RoleHeld>(&*reading)) {
        // A claim from another run is evicted at once, without the claim_wait delay. The role is
        // then read afresh on the next pass, so a tenant that refused or stayed is simply reported
        // again.
        if (tenant->record.run != supervisor.own_run) {
            report(event::FinishedRun{tenant->record});
            clock.sleep_for(supervisor.poll);
            return;
        }
        wait = true;
    } else if (std::holds_alternative<RoleHeldUnidentified>(*reading)) {
        // A tenant may hold the lock before its claim is readable, so it gets claim_wait to
        // identify itself. With a claim_wait of 10s and a first sighting at 0s, a pass at 9s still
        // waits and one at 10s reports it as unidentified.
        if (held >= supervisor.claim_wait) {
            report(event::UnidentifiedTenant{});
            clock.sleep_for(supervisor.poll);
            return;
        }
        wait = true;
    }
    if (wait) {
        // Set only when empty, so the wait counts from the first sighting and not from the latest
        // poll.
        if (!supervisor.held_since) supervisor.held_since = clock.now();
        report(event::RoleHeld{*reading});
        clock.sleep_for(supervisor.poll);
        return;
    }

    // The role is free, so the next tenant must get a full claim_wait of its own.
    supervisor.held_since.reset();
    // Taken before the launch, so a launch that fails counts as a very short run and lengthens the
    // backoff.
    const auto started = clock.now();
    const auto& launch = ports.launch ? ports.launch : spawn_helper;
    auto child = launch(supervisor.helper, {{"QUILMET_RUN", std::to_string(supervisor.run)}});
    if (!child) {
        report(event::StartFailed{child.error()});
    } else {
        report(event::Started{(*child)->pid()});
        // Blocks for the helper's whole life; the role is not read again until it has exited and
        // the pause is over.
        auto status = (*child)->wait();
        if (status) {
            report(event::Exited{*status, clock.now() - started});
        } else {
            report(event::StartFailed{status.error()});
        }
    }

    const auto ran = clock.now() - started;
    // A run of at least stable_run resets the pause to backoff_initial; a shorter one doubles the
    // stored pause up to the cap. From a stored 4s with a 30s cap, quick exits pause for 8s, 16s,
    // 30s and 30s.
    const auto pause = ran >= supervisor.stable_run
                           ? supervisor.backoff_initial
                           : std::min(supervisor.backoff * 2, supervisor.backoff_max);
    supervisor.backoff = pause;
    report(event::Backoff{pause});
    clock.sleep_for(pause);
}

// Never returns, so it needs a thread of its own. The supervisor state and warned live here
// because supervise_once relies on them from one pass to the next.
void run_overlay_supervisor(OverlaySupervisor supervisor, SupervisorPorts ports) {
    bool warned = false;
    for (;;) supervise_once(supervisor, warned, ports);
}

}  // namespace quilmet::agent

auto fmt::formatter<quilmet::agent::RoleRecord>::format(const quilmet::agent::RoleRecord& record,
                                                        fmt::format_context& ctx) const
    -> fmt::format_context::iterator {
    auto out = fmt::format_to(ctx.out(), "run {} pid {}", record.run, record.pid);
    // The image is added only if its bytes are valid UTF-8, so log text stays valid; otherwise the
    // record reads "run 7 pid 412".
    if (record.image && quilmet::runtime::is_valid_utf8(record.image->native())) {
        out = fmt::format_to(out, " ({})", record.image->native());
    }
    return out;
}

auto fmt::formatter<quilmet::agent::RoleState>::format(const quilmet::agent::RoleState& state,
                                                       fmt::format_context& ctx) const
    -> fmt::format_context::iterator {
    using namespace quilmet::agent;
    if (const auto* held = std::get_if<RoleHeld>(&state))
        return fmt::format_to(ctx.out(), "held by {}", held->record);
    if (std::holds_alternative<RoleHeldUnidentified>(state)) {
        return fmt::format_to(ctx.out(), "held by an unidentified tenant");
    }
    return fmt::format_to(ctx.out(), "free");
}

auto fmt::formatter<quilmet::agent::TakeoverSignal>::format(const quilmet::agent::TakeoverSignal& signal,
                                                            fmt::format_context& ctx) const
    -> fmt::format_context::iterator {
    using namespace quilmet::agent;
    auto out = fmt::format_to(ctx.out(), "{}", takeover_signal_name(signal.kind));
    // The verdict means something only for a refusal, which reads like "Refused(Different)".
    if (signal.kind == TakeoverSignal::Kind::Refused) {
        out = fmt::format_to(out, "({})", identity_verdict_name(signal.verdict));
    }
    return out;
}

auto fmt::formatter<quilmet::agent::TakeoverProbe>::format(const quilmet::agent::TakeoverProbe& probe,
                                                           fmt::format_context& ctx) const
    -> fmt::format_context::iterator {
    using Kind = quilmet::agent::TakeoverProbe::Kind;
    switch (probe.kind) {
        case Kind::NoCandidate:
            return fmt::format_to(ctx.out(), "NoCandidate");
        case Kind::Ambiguous:
            // Doubled braces print as single ones: "Ambiguous { running: 2 }".
            return fmt::format_to(ctx.out(), "Ambiguous {{ running: {} }}", probe.running);
        case Kind::Left:
            return fmt::format_to(ctx.out(), "Left");
        case Kind::Stubborn:
            return fmt::format_to(ctx.out(), "Stubborn");
    }
    return ctx.out();
}

auto fmt::formatter<quilmet::agent::SupervisorEvent>::format(const quilmet::agent::SupervisorEvent& event,
                                                             fmt::format_context& ctx) const
    -> fmt::format_context::iterator {
    namespace ev = quilmet::agent::event;
    using quilmet::runtime::duration_text_one_decimal;
    // The branch is chosen at compile time for each event type. The final else takes the backoff
    // event, so a new event type without a pause member fails to compile here until it gets its
    // own branch.
    return std::visit(
        [&](const auto& e) -> fmt::format_context::iterator {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::RoleHeld>) {
                return fmt::format_to(ctx.out(), "role {}", e.reading);
            } else if constexpr (std::is_same_v<E, ev::FinishedRun>) {
                return fmt::format_to(ctx.out(), "role held by a finished run: {}", e.claim);
            } else if constexpr (std::is_same_v<E, ev::UnidentifiedTenant>) {
                return fmt::format_to(ctx.out(), "role held by a tenant that never identified itself");
            } else if constexpr (std::is_same_v<E, ev::Started>) {
                return fmt::format_to(ctx.out(), "helper started, pid {}", e.pid);
            } else if constexpr (std::is_same_v<E, ev::Exited>) {
                return fmt::format_to(ctx.out(), "helper exited {} after {}", e.status,
                                      duration_text_one_decimal(e.ran));
            } else if constexpr (std::is_same_v<E, ev::StartFailed>) {
                return fmt::format_to(ctx.out(), "helper could not be started: {} (os error {})",
                                      e.error.message(), e.error.value());
            } else {
                return fmt::format_to(ctx.out(), "waiting {} before the next attempt",
                                      duration_text_one_decimal(e.pause));
            }
        },
        event);
}
