/*
 * Runs queued jobs one at a time on an outer executor. The first push posts a turn; each turn
 * takes a single job, runs it unlocked and posts the next turn while work remains, so at most one
 * turn is pending and jobs do not overlap. Copies of a lane executor share one state, but each can
 * hold its own tracked work on the outer context.
 */
#include "quilmet/runtime/lane.hpp"

#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

#include <deque>
#include <mutex>

namespace quilmet::runtime {

namespace detail {

class LaneState : public std::enable_shared_from_this<LaneState> {
public:
    using Job = UniqueFunction<void()>;

    // Untracked, so a lane with nothing queued does not keep the outer context running.
    explicit LaneState(const asio::any_io_executor& outer)
        : outer_(asio::prefer(outer, asio::execution::outstanding_work.untracked)) {}

    asio::execution_context& context() const noexcept { return asio::query(outer_, asio::execution::context); }
    asio::any_io_executor tracked_work() const {
        return asio::prefer(outer_, asio::execution::outstanding_work.tracked);
    }

    void push(Job job, bool idle) {
        {
            std::lock_guard lock(mutex_);
            (idle ? idle_ : ready_).push_back(std::move(job));
            // A turn is already pending or running and will find this job.
            if (scheduled_) return;
            scheduled_ = true;
        }
        schedule();
    }

private:
    // One turn on the outer executor. Destroyed unrun (its context shut down), it drops the lane's
    // queued work, which may hold the coroutines that hold the lane.
    class Turn {
    public:
        explicit Turn(std::shared_ptr<LaneState> lane) : lane_(std::move(lane)) {}
        // Leaves the source empty, so only the last holder drops the queue.
        Turn(Turn&& other) noexcept : lane_(std::move(other.lane_)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (lane_) lane_->drop_all();
        }
        // Emptying the member first tells the destructor that the turn ran; the temporary keeps
        // the state alive throughout.
        void operator()() { std::exchange(lane_, nullptr)->turn(); }

    private:
        std::shared_ptr<LaneState> lane_;
    };

    void schedule() {
        try {
            asio::post(outer_, Turn(shared_from_this()));
        } catch (...) {  // the executor refused: nothing will run the queue
            drop_all();
        }
    }

    void turn() {
        Job job;
        {
            std::lock_guard lock(mutex_);
            // Idle jobs run only when no ready job is waiting.
            std::deque<Job>& from = ready_.empty() ? idle_ : ready_;
            if (from.empty()) {
                scheduled_ = false;
                return;
            }
            job = std::move(from.front());
            from.pop_front();
        }
        // Runs on leaving the function, so a job that throws still lets the lane go on to the next
        // one.
        struct Next {
            LaneState* lane;
            ~Next() { lane->after_turn(); }
        } next{this};
        job();
    }

    void after_turn() {
        {
            std::lock_guard lock(mutex_);
            if (ready_.empty() && idle_.empty()) {
                scheduled_ = false;
                return;
            }
        }
        // Posting again rather than looping gives the outer executor's other work a chance between
        // jobs.
        schedule();
    }

    void drop_all() noexcept {
        std::deque<Job> ready;
        std::deque<Job> idle;
        {
            std::lock_guard lock(mutex_);
            ready.swap(ready_);
            idle.swap(idle_);
            scheduled_ = false;
        }
        // Released here, outside the lock: a job's destructor may queue more work.
    }

    std::mutex mutex_;
    std::deque<Job> ready_;
    std::deque<Job> idle_;
    // True from the push that posts a turn until the queues are found empty or dropped.
    bool scheduled_ = false;
    asio::any_io_executor outer_;
};

}  // namespace detail

LaneExecutor LaneExecutor::create(const asio::any_io_executor& outer) {
    LaneExecutor e;
    e.state_ = std::make_shared<detail::LaneState>(outer);
    return e;
}

asio::execution_context& LaneExecutor::query(asio::execution::context_t) const noexcept { return state_->context(); }

LaneExecutor LaneExecutor::prefer(asio::execution::outstanding_work_t::tracked_t) const {
    LaneExecutor e = *this;
    if (!e.work_) e.work_ = state_->tracked_work();
    return e;
}

LaneExecutor LaneExecutor::prefer(asio::execution::outstanding_work_t::untracked_t) const {
    LaneExecutor e = *this;
    // Assigning an empty executor releases the tracked work this copy held.
    e.work_ = asio::any_io_executor{};
    return e;
}

void LaneExecutor::push(detail::UniqueFunction<void()> job) const { state_->push(std::move(job), idle_); }

}  // namespace quilmet::runtime
