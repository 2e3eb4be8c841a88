// quilmet-agent: the per-user background agent.

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quilmet/agent/binary_watch.hpp"
#include "quilmet/agent/lifecycle.hpp"
#include "quilmet/agent/logging.hpp"
#include "quilmet/agent/pairing.hpp"
#include "quilmet/agent/relaunch.hpp"
#include "quilmet/agent/server.hpp"
#include "quilmet/agent/takeover.hpp"
#include "quilmet/agent/tray.hpp"
#include "quilmet/catalog/ui_language.hpp"
#include "quilmet/core/config.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/install.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/process_exit.hpp"
#include "quilmet/runtime/thread.hpp"

namespace {

namespace agent = quilmet::agent;
namespace lifecycle = quilmet::agent::lifecycle;
constexpr std::string_view kTarget = "quilmet_agent";

// Closed standard streams are reopened on /dev/null, so a later open never lands on fd 0-2.
void reopen_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// On this platform the devices are simulated.
std::unique_ptr<quilmet::platform::sim::hidpp::SimHardware> start_simulated_devices() {
    namespace sim = quilmet::platform::sim;
    auto hid =
        std::dynamic_pointer_cast<sim::SimHid>(quilmet::platform::Installed<quilmet::platform::Hid>::get());
    auto clock = std::shared_ptr<const quilmet::runtime::Clock>(&quilmet::runtime::real_clock(),
                                                                [](const quilmet::runtime::Clock*) {});
    auto hardware = sim::hidpp::start_sim_hardware(hid, clock);
    if (!hardware) {
        quilmet::log::warn(kTarget, "could not load the simulated device set",
                           {{"error", fmt::format("{}", hardware.error())}});
        return nullptr;
    }
    return std::move(hardware).value();
}

// The core's run time: one io_context, run by "quilmet-agent-core" and one worker per processor.
// It is stopped but never destroyed: destroying an io_context while detached workers still wait
// inside it blocks or crashes, and the process ends by _exit either way.
struct CoreRuntime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> workers;
};

// Stops the workers; they leave run() after the handler they are in.
void stop_core_runtime(CoreRuntime& core) {
    core.work.reset();
    core.io.stop();
}

void run_agent_core_thread(CoreRuntime* core, lifecycle::ArmingSender arming,
                           quilmet::core::config::Config config, lifecycle::StopRequestReceiver stops) {
    lifecycle::LifecyclePorts ports;
    ports.tasks.rpc_server = agent::server::spawn_rpc_server;
    ports.tasks.pairing_session = agent::pairing::spawn_pairing_session;
    auto done = asio::co_spawn(
        core->io.get_executor(),
        lifecycle::run_lifecycle(std::move(arming), std::move(config), std::move(stops), std::move(ports)),
        asio::use_future);
    try {
        done.get();
    } catch (const std::exception& e) {
        quilmet::log::warn(kTarget, "agent core ended with an error", {{"error", e.what()}});
    }
    // The arming sender went with the lifecycle, so the main thread ends the process.
    stop_core_runtime(*core);
}

void agent_main() {
    agent::init_logging();
    agent::install_panic_hook();

    auto lock = agent::claim_single_instance();
    if (!lock) return;

    auto [stop_tx, stop_rx] = lifecycle::make_stop_request_channel();
    agent::binary_watch::start_binary_watch(stop_tx);

    auto loaded = quilmet::core::config::load_config();
    quilmet::core::config::Config config;
    if (loaded) {
        config = std::move(loaded).value();
    } else {
        quilmet::log::warn(kTarget, "could not load config.toml; using defaults",
                           {{"error", fmt::format("{}", loaded.error())}});
    }
    std::optional<std::string_view> language;
    if (config.app_settings.language) language = *config.app_settings.language;
    quilmet::catalog::apply_ui_language(language);

    auto* core = new CoreRuntime;
    try {
        const unsigned count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            core->workers.push_back(
                quilmet::runtime::spawn_thread("quilmet-worker", [core_io = &core->io] { core_io->run(); }));
        }
    } catch (const std::system_error& e) {
        quilmet::log::warn(kTarget, "could not initialise the asynchronous run time; exiting",
                           {{"error", e.what()}});
        core->work.reset();
        for (auto& worker : core->workers) worker.join();
        delete core;  // no worker runs any more
        return;
    }
    for (auto& worker : core->workers) worker.detach();

    auto& gate = quilmet::runtime::device_io_gate_sender();
    quilmet::runtime::set_device_io_suspended(gate, true);

    // What the loop shows once armed; a later reload reaches it through main-queue jobs only.
    const bool show_in_menu_bar = config.app_settings.show_in_menu_bar;
    const auto app_icon = config.app_settings.app_icon;

    auto [arming_tx, arming_rx] = quilmet::runtime::unbounded_channel<lifecycle::ArmingNotice>();
    try {
        quilmet::runtime::spawn_detached_thread(
            "quilmet-agent-core",
            [core, arming = std::make_shared<lifecycle::ArmingSender>(std::move(arming_tx)),
             config = std::make_shared<quilmet::core::config::Config>(std::move(config)),
             stops = std::make_shared<lifecycle::StopRequestReceiver>(std::move(stop_rx))]() mutable {
                run_agent_core_thread(core, std::move(*arming), std::move(*config), std::move(*stops));
            });
    } catch (const std::system_error& e) {
        quilmet::log::warn(kTarget, "could not spawn the agent core thread; exiting", {{"error", e.what()}});
        stop_core_runtime(*core);
        return;
    }

    if (!arming_rx.recv()) return;  // the core ended before arming
    // Armed: the main thread becomes the AppKit loop, which never returns.
    agent::tray::run_appkit_loop(show_in_menu_bar, app_icon, gate, std::move(stop_tx),
                                 agent::tray::host_activity_loop_ports(gate));
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_standard_streams();
    std::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_NAME, "main", 0, 0, 0);
    agent::shutdown::capture_agent_arguments(argc, argv);
    quilmet::platform::sim::install_sim_platform();
    auto hardware = start_simulated_devices();
    agent_main();
    quilmet::runtime::exit_process_now(0);
}
