#pragma once
// Runs a short job on the main thread and hands its answer to the calling thread, waiting at most
// 250 ms: a busy or blocked main thread can never stall input injection for longer. A late answer is
// dropped where the job ends; the caller goes on as for an absent answer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "quilmet/runtime/channel.hpp"

namespace quilmet::inject {

inline constexpr std::chrono::milliseconds MAIN_THREAD_DEADLINE{250};

namespace detail {
bool on_main_thread();
// Queues work on the main dispatch queue; false when there is none (the work is dropped).
bool submit_to_main_queue(std::function<void()> work);
void warn_no_answer(std::string_view label);
}  // namespace detail

// The job's answer, or nullopt when none came in time. On the main thread the job runs inline.
template <class T>
std::optional<T> run_on_main_thread(std::string_view label, std::function<std::optional<T>()> job) {
    if (detail::on_main_thread()) return job();
    auto [answer_tx, answer_rx] = runtime::oneshot<std::optional<T>>();
    // The queued item: the answer's sending end and the job; it goes when the job ends (or when a
    // queue that never ran it is dropped).
    struct Item {
        std::optional<runtime::OneshotSender<std::optional<T>>> answer;
        std::function<std::optional<T>()> job;
    };
    auto item = std::make_shared<Item>(Item{std::move(answer_tx), std::move(job)});
    detail::submit_to_main_queue([item] {
        auto answer = std::move(item->answer);
        auto job = std::move(item->job);
        if (!answer || !detail::on_main_thread()) return;  // the caller sees no answer
        (void)std::move(*answer).send(job());              // refused once the caller stopped waiting
    });
    item.reset();
    const auto& clock = runtime::real_clock();
    auto got = answer_rx.recv_until(clock, clock.now() + MAIN_THREAD_DEADLINE);
    if (!got) {
        detail::warn_no_answer(label);
        return std::nullopt;
    }
    return std::move(*got);
}

}  // namespace quilmet::inject
