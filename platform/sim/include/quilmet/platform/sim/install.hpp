#pragma once
// Installs the Linux stand-in for every platform area (what the agent binary runs on here).

namespace quilmet::platform::sim {

void install_sim_platform();

}  // namespace quilmet::platform::sim
