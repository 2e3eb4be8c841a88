#pragma once
// Who this agent process is, as peers and helpers see it: the run id, a number that differs
// between runs of the agent (the overlay helper writes it back into its claim, so a helper of an
// earlier run can be told apart from this run's).

#include <cstdint>
#include <span>

namespace quilmet::agent {

// SipHash-1-3 of this process's pid (as 4 little-endian bytes) under keys drawn at random once
// per process; computed on first use, the same for every caller afterwards.
std::uint64_t agent_run_id();

// SipHash with `c` compression and `d` finalisation rounds.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace quilmet::agent
