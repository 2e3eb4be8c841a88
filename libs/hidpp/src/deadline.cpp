#include "quilmet/hidpp/deadline.hpp"

#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quilmet::hidpp {

namespace detail {

namespace {

// What the request of one bounded wait has queued on the caller's executor and not yet run. The
// request runs on the caller's executor through a RequestExecutor, which counts its work here;
// a passed deadline takes effect only once that count is zero, so a reply already delivered to
// the request, and every hand-off it leads to, runs first.
class RequestWork {
  public:
    explicit RequestWork(const asio::any_io_executor& outer)
        : outer_(asio::prefer(asio::require(outer, asio::execution::blocking.never),
                              asio::execution::outstanding_work.untracked)) {}

    bool idle() const { return queued_.load(std::memory_order_acquire) == 0; }
    const asio::any_io_executor& outer() const { return outer_; }

    void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    void queued() noexcept { queued_.fetch_add(1, std::memory_order_acq_rel); }
    void ran() noexcept { queued_.fetch_sub(1, std::memory_order_acq_rel); }

    // Tracked executors keep the outer context's work count up while any of them exists.
    void work_started() noexcept {
        std::lock_guard lock(mutex_);
        if (tracked_++ == 0) work_.emplace(asio::prefer(outer_, asio::execution::outstanding_work.tracked));
    }
    void work_finished() noexcept {
        std::optional<asio::any_io_executor> last;
        {
            std::lock_guard lock(mutex_);
            if (--tracked_ == 0) last.swap(work_);
        }
    }

  private:
    asio::any_io_executor outer_;
    std::atomic<int> refs_{0};
    std::atomic<int> queued_{0};
    std::mutex mutex_;
    int tracked_ = 0;
    std::optional<asio::any_io_executor> work_;
};

class RequestExecutor {
  public:
    RequestExecutor(RequestWork* work, bool tracked) noexcept : work_(work), tracked_(tracked) { acquire(); }
    RequestExecutor(const RequestExecutor& o) noexcept : RequestExecutor(o.work_, o.tracked_) {}
    RequestExecutor(RequestExecutor&& o) noexcept
        : work_(std::exchange(o.work_, nullptr)), tracked_(o.tracked_) {}
    RequestExecutor& operator=(const RequestExecutor& o) noexcept {
        if (this != &o) {
            RequestExecutor copy(o);
            swap(copy);
        }
        return *this;
    }
    RequestExecutor& operator=(RequestExecutor&& o) noexcept {
        RequestExecutor moved(std::move(o));
        swap(moved);
        return *this;
    }
    ~RequestExecutor() {
        if (work_ == nullptr) return;
        if (tracked_) work_->work_finished();
        work_->release();
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(work_->outer(), asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    RequestExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    RequestExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const noexcept {
        return RequestExecutor(work_, true);
    }
    RequestExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const noexcept {
        return RequestExecutor(work_, false);
    }

    template <class F>
    void execute(F&& f) const {
        work_->queued();
        // Counted until it has run, or until it is dropped unrun with its context.
        struct Job {
            std::decay_t<F> f;
            RequestExecutor owner;
            bool pending = true;
            Job(F&& fn, const RequestExecutor& e) : f(std::forward<F>(fn)), owner(e) {}
            Job(Job&& o) noexcept
                : f(std::move(o.f)), owner(std::move(o.owner)), pending(std::exchange(o.pending, false)) {}
            ~Job() {
                if (pending) owner.work_->ran();
            }
            void operator()() {
                pending = false;
                owner.work_->ran();
                std::move(f)();
            }
        };
        work_->outer().execute(Job(std::forward<F>(f), *this));
    }

    bool idle() const { return work_->idle(); }

    friend bool operator==(const RequestExecutor& a, const RequestExecutor& b) noexcept {
        return a.work_ == b.work_ && a.tracked_ == b.tracked_;
    }

  private:
    void acquire() noexcept {
        if (work_ == nullptr) return;
        work_->add_ref();
        if (tracked_) work_->work_started();
    }
    void swap(RequestExecutor& o) noexcept {
        std::swap(work_, o.work_);
        std::swap(tracked_, o.tracked_);
    }

    RequestWork* work_;
    bool tracked_;
};

asio::awaitable<void> deadline_passed(RequestExecutor request, const runtime::Clock& clock,
                                      TimePoint deadline) {
    // Named, not temporaries of the co_await expressions: g++ 12 destroys those twice.
    auto sleep = sleep_until(clock, deadline);
    if (!co_await std::move(sleep)) co_return;
    // One turn behind whatever the request has queued, until it has nothing left to run.
    while (!request.idle()) {
        auto turn = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await std::move(turn);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
    }
}

}  // namespace

asio::awaitable<bool> race_request_first(const runtime::Clock& clock, TimePoint deadline,
                                         asio::awaitable<void> request) {
    const auto outer = co_await asio::this_coro::executor;
    const RequestExecutor on_request(new RequestWork(outer), false);
    // The loser is cancelled and finished before the group completes.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(on_request, std::move(request), asio::experimental::deferred),
        asio::co_spawn(outer, deadline_passed(on_request, clock, deadline), asio::experimental::deferred));
    auto [order, request_error, deadline_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool finished = order[0] == 0;
    if (finished && request_error) std::rethrow_exception(request_error);
    if (!finished && deadline_error) std::rethrow_exception(deadline_error);
    co_return finished;
}

}  // namespace detail

}  // namespace quilmet::hidpp
