#include "quilmet/hidpp/deadline.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <typeinfo>
#include <utility>

namespace quilmet::hidpp {

namespace detail {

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

    // The race of one bounded wait, touched only on the outer executor: the request's own
    // cancellation, the deadline timer's, and how it ended.
    asio::cancellation_signal request_cancel;
    asio::cancellation_signal timer_cancel;
    bool settled = false;        // the request has completed
    bool deadline_won = false;   // the deadline cancelled the request
    std::exception_ptr failure;  // what the request threw
    TimePoint deadline{};
    // The time-out of the one request that left its own to this wait (see TimeoutDeferral).
    std::shared_ptr<void> deferred_owner;
    void (*deferred_arm)(const std::shared_ptr<void>&) = nullptr;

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

namespace {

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
    RequestWork& work() const { return *work_; }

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

// The deadline has passed with the request still running: it takes effect one turn behind
// whatever the request has queued, once it has nothing left to run, by cancelling the request.
void deadline_reached(const RequestExecutor& request) {
    RequestWork& work = request.work();
    if (work.settled) return;
    if (!request.idle()) {
        asio::post(work.outer(), [request] { deadline_reached(request); });
        return;
    }
    work.deadline_won = true;
    work.request_cancel.emit(asio::cancellation_type::terminal);
}

// Waits on the clock until `deadline`, or until the request's end cancels the wait.
asio::awaitable<void> sleep_or_settle(const runtime::Clock& clock, TimePoint deadline, RequestWork& work) {
    std::error_code ec;
    auto wait = clock.async_sleep_until(
        deadline, asio::bind_cancellation_slot(work.timer_cancel.slot(),
                                               asio::redirect_error(asio::use_awaitable, ec)));
    co_await std::move(wait);
}

}  // namespace

TimeoutDeferral::TimeoutDeferral(const asio::any_io_executor& executor, TimePoint own_deadline,
                                 std::shared_ptr<void> owner, void (*arm)(const std::shared_ptr<void>&)) {
    // This asio's target() does not check the type itself.
    if (!executor || executor.target_type() != typeid(RequestExecutor)) return;
    const auto* request = executor.target<RequestExecutor>();
    RequestWork& work = request->work();
    if (work.settled || work.deadline > own_deadline || work.deferred_arm != nullptr) return;
    work.deferred_owner = std::move(owner);
    work.deferred_arm = arm;
    work.add_ref();
    work_ = &work;
}

TimeoutDeferral::~TimeoutDeferral() {
    if (work_ == nullptr) return;
    // Still held when the request ends first; taken (and armed) when the wait ended first.
    work_->deferred_arm = nullptr;
    work_->deferred_owner.reset();
    work_->release();
}

asio::awaitable<bool> race_request_first(const runtime::Clock& clock, TimePoint deadline,
                                         asio::awaitable<void> request) {
    // Once the request is spawned this coroutine must outlive it (the result is written into the
    // caller's frame): a wait refused for an earlier cancellation throws here, before the spawn.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
    }
    const auto outer = co_await asio::this_coro::executor;
    const RequestExecutor on_request(new RequestWork(outer), false);
    RequestWork& work = on_request.work();
    work.deadline = deadline;
    // A caller giving up cancels the request, as it would any operation it awaits; this wait
    // then ends with the request.
    auto caller = (co_await asio::this_coro::cancellation_state).slot();
    if (caller.is_connected()) {
        caller.assign([on_request](asio::cancellation_type type) {
            if (!on_request.work().settled) on_request.work().request_cancel.emit(type);
        });
    }
    // No spawn for the deadline: this coroutine waits on the one timer, which the request's end
    // cancels, so the wait is over (its timer gone) once both have ended.
    asio::co_spawn(
        on_request, std::move(request),
        asio::bind_cancellation_slot(work.request_cancel.slot(),
                                     asio::bind_executor(outer, [on_request](std::exception_ptr e) {
                                         RequestWork& w = on_request.work();
                                         w.failure = e;
                                         w.settled = true;
                                         w.timer_cancel.emit(asio::cancellation_type::terminal);
                                         // A request left running (spawned by the waited operation) keeps its
                                         // own time-out from here.
                                         if (auto arm = std::exchange(w.deferred_arm, nullptr))
                                             arm(std::exchange(w.deferred_owner, {}));
                                     })));
    auto until_deadline = sleep_or_settle(clock, deadline, work);
    co_await std::move(until_deadline);
    if (!work.settled) {
        deadline_reached(on_request);
        if (!work.settled) {
            // Until the request has ended, by its reply or by the cancel.
            auto until_settled = sleep_or_settle(clock, TimePoint::max(), work);
            co_await std::move(until_settled);
        }
    }
    if (caller.is_connected()) caller.clear();
    // A request that lost ends by its cancelled path; what it threw there is not the caller's.
    const bool finished = !work.deadline_won;
    if (finished && work.failure) std::rethrow_exception(work.failure);
    co_return finished;
}

}  // namespace detail

}  // namespace quilmet::hidpp
