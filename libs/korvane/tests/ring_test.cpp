/*
 * Checks the queues that carry data between a producing callback and its readers. BoundedRing is a
 * first-in, first-out queue of fixed capacity that, when full, either refuses a value or displaces
 * the oldest one; it is tested on one thread first and then with several producers and consumers.
 * InputReportContext is then run with a callback thread against a reader that hands used buffers
 * back. The concurrent tests judge by counts and sequence numbers, not by timing.
 */
#include "quilmet/korvane/ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quilmet::korvane {
namespace {

TEST(BoundedRing, DisplacingPushDropsTheOldest) {
    BoundedRing<int> ring(64);
    std::vector<int> displaced;
    // Only the 65th push finds the ring full. It evicts 1, which goes to the callback instead of
    // vanishing.
    for (int i = 1; i <= 65; ++i) ring.push_displacing(i, [&](int v) { displaced.push_back(v); });
    EXPECT_EQ(displaced, std::vector<int>{1});
    for (int i = 2; i <= 65; ++i) EXPECT_EQ(ring.try_pop(), i);
    EXPECT_EQ(ring.try_pop(), std::nullopt);
}

TEST(BoundedRing, PushIntoAFullRingHandsTheValueBack) {
    BoundedRing<std::vector<int>> ring(8);
    // An empty result means the value was accepted.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ring.try_push({i}), std::nullopt);
    // The refused value comes back to the caller and the content of the ring is unchanged, as the
    // pop of 0 shows.
    auto back = ring.try_push({42});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::vector<int>{42});
    EXPECT_EQ(ring.try_pop(), std::vector<int>{0});
    // One pop is enough to make room for the next push.
    EXPECT_EQ(ring.try_push({9}), std::nullopt);
}

TEST(BoundedRing, WrapsAroundManyLaps) {
    BoundedRing<int> ring(8);
    // Five values per lap in a ring of eight shift the starting slot each time (0, 5, 2, 7 and so
    // on), so the wrap falls at different places; 500 values go round more than 60 times.
    for (int lap = 0; lap < 100; ++lap) {
        for (int i = 0; i < 5; ++i) ASSERT_EQ(ring.try_push(lap * 10 + i), std::nullopt);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(ring.try_pop(), lap * 10 + i);
    }
}

// Every value pushed is either popped exactly once or displaced exactly once, under
// concurrent displacing producers and consumers. Bounded by the item count, not by time.
TEST(BoundedRing, ConcurrentDisplacingProducersAndConsumersLoseNothingSilently) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kPerProducer = 20000;
    BoundedRing<int> ring(64);
    // One counter per value. Producer p pushes p * 20000 to p * 20000 + 19999, so no two producers
    // share a value.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> accounted{0};
    std::atomic<bool> producers_done{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // The producer that displaces a value accounts for it; no consumer will see it
                // again.
                ring.push_displacing(p * kPerProducer + i, [&](int v) {
                    seen[static_cast<std::size_t>(v)].fetch_add(1);
                    accounted.fetch_add(1);
                });
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            for (;;) {
                if (auto v = ring.try_pop()) {
                    seen[static_cast<std::size_t>(*v)].fetch_add(1);
                    accounted.fetch_add(1);
                } else if (producers_done.load()) {
                    return;  // whatever is left is drained below
                }
            }
        });
    }
    // Producers must be joined before the flag is set, since consumers leave on an empty ring once
    // they see it.
    for (int p = 0; p < kProducers; ++p) threads[static_cast<std::size_t>(p)].join();
    producers_done.store(true);
    for (std::size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
    // A consumer can find the ring empty just before a last push and then see the flag, so values
    // may remain.
    while (auto v = ring.try_pop()) {
        seen[static_cast<std::size_t>(*v)].fetch_add(1);
        accounted.fetch_add(1);
    }
    EXPECT_EQ(accounted.load(), kProducers * kPerProducer);
    // The total alone could hide one lost value behind one counted twice.
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

}  // namespace
}  // namespace quilmet::korvane

#include "quilmet/korvane/device.hpp"

namespace quilmet::korvane {
namespace {

// The callback side (one producer, recycling spare buffers) against a reader: reports arrive
// in order, none twice, and the last one is always delivered.
TEST(InputReportContext, ConcurrentCallbackAndReaderKeepOrder) {
    constexpr std::uint32_t kReports = 50000;
    InputReportContext ctx;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (std::uint32_t i = 1; i <= kReports; ++i) {
            // The sequence number goes into bytes 1 to 3, lowest first: 50000 is 0xC350 and is
            // sent as 50 C3 00.
            std::uint8_t bytes[5] = {0x11, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                     static_cast<std::uint8_t>(i >> 16), 0};
            ctx.on_report(bytes);
        }
        done.store(true);
    });
    std::uint32_t last = 0;
    std::size_t received = 0;
    for (;;) {
        auto report = ctx.reports.try_pop();
        if (!report) {
            // Read after the failed pop, so reports may have arrived in between.
            if (done.load()) break;  // the rest is drained below
            continue;
        }
        ASSERT_EQ(report->size(), 5U);
        std::uint32_t seq = (*report)[1] | ((*report)[2] << 8) | ((*report)[3] << 16);
        // Gaps are allowed, because a slow reader can lose reports; a repeat or a step back is
        // not.
        ASSERT_GT(seq, last);
        last = seq;
        ++received;
        // Gives the buffer back for later reports, so its bytes must have been read before this
        // point.
        ctx.recycle(std::move(*report));
    }
    producer.join();
    while (auto report = ctx.reports.try_pop()) {
        std::uint32_t seq = (*report)[1] | ((*report)[2] << 8) | ((*report)[3] << 16);
        ASSERT_GT(seq, last);
        last = seq;
        ++received;
    }
    // Losses hit the oldest reports, so the final one gets through however slow the reader is.
    EXPECT_EQ(last, kReports);
    EXPECT_GE(received, 1U);
    // Recycling must not let the pool of spare buffers grow past its limit.
    EXPECT_LE(ctx.spare_buffers.size_approx(), kSpareBufferCapacity);
}

}  // namespace
}  // namespace quilmet::korvane
