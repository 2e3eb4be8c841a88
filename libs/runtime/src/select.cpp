/*
 * Blocks until one of several branches reports itself ready and gives back its index, optionally
 * up to a deadline. Both wait functions go through run, which has block_on call poll_all with a
 * waiter.
 */
#include "quilmet/runtime/select.hpp"

#include <random>

namespace quilmet::runtime {

namespace {
std::size_t random_start(std::size_t n) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}
}  // namespace

// With no branches run returns at once and the result is 0, which is then no valid index.
std::size_t Select::wait(SelectOrder order) { return run(nullptr, std::nullopt, order).value_or(branches_.size()); }

std::optional<std::size_t> Select::wait_until(const Clock& clock, Instant deadline, SelectOrder order) {
    return run(&clock, deadline, order);
}

std::optional<std::size_t> Select::run(const Clock* clock, std::optional<Instant> deadline, SelectOrder order) {
    const std::size_t n = branches_.size();
    if (n == 0) {
        if (deadline) clock->sleep_until(*deadline);
        return std::nullopt;
    }
    return detail::block_on([&](const detail::WaiterPtr& w) { return poll_all(w, order); }, clock, deadline);
}

std::optional<std::size_t> Select::poll_all(const detail::WaiterPtr& waiter, SelectOrder order) {
    const std::size_t n = branches_.size();
    if (n == 0) return std::nullopt;
    const std::size_t start = order == SelectOrder::Random ? random_start(n) : 0;  // afresh at each wake-up
    for (std::size_t k = 0; k < n; ++k) {
        // Wraps around, so each branch is tried once: n = 3 and start = 2 give the order 2, 0, 1.
        std::size_t i = (start + k) % n;
        if (branches_[i](waiter)) return i;
    }
    return std::nullopt;
}

}  // namespace quilmet::runtime
