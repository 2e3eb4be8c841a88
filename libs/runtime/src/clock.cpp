#include "quilmet/runtime/clock.hpp"

#include <asio/steady_timer.hpp>

namespace quilmet::runtime {

Instant RealClock::now() const { return std::chrono::steady_clock::now(); }

WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }

bool RealClock::wait_until(const std::shared_ptr<detail::Signal>& signal, Instant deadline) const {
    std::unique_lock lock(signal->mutex);
    if (!signal->cv.wait_until(lock, deadline, [&] { return signal->woken; })) return false;
    signal->woken = false;
    return true;
}

void RealClock::start_timer(Instant deadline, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                            detail::UniqueFunction<void(std::error_code)> handler) const {
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<asio::steady_timer>(timer)](asio::cancellation_type) {
            if (auto t = weak.lock()) t->cancel();
        });
    }
    // The timer's own operation keeps the context busy and is dropped with it.
    timer->async_wait([timer, slot, h = std::move(handler)](std::error_code ec) mutable {
        if (slot.is_connected()) slot.clear();
        h(ec);
    });
}

const Clock& real_clock() {
    static const RealClock clock;
    return clock;
}

}  // namespace quilmet::runtime
