// quilmet-agent: the per-user background agent.

#include "quilmet/platform/sim/install.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace {
constexpr const char* kTarget = "quilmet_agent::main";
}

int main() {
    quilmet::runtime::install_panic_hook();
    quilmet::log::init_from_environment();
    quilmet::platform::sim::install_sim_platform();
    quilmet::log::info(kTarget, "quilmet-agent started", {{"version", QUILMET_VERSION}});
    return 0;
}
