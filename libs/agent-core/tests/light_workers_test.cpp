// Light workers against simulated Litra lights: the registry, stamps and cancellation, dead and
// unstartable workers, and the worker's loop (drain, supersession, suspended I/O, outcomes).

#include "quilmet/agent-core/hardware/light_workers.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "light_fixture.hpp"
#include "quilmet/agent-core/hardware/light.hpp"

namespace quilmet::agent_core::hardware::test {
namespace {

const auto kAll = light_capabilities(true, true, true);

// Workers run on their own threads, so these tests wait for a log record before they look at the
// light. The spawn function and the runtime factory are passed in, which lets a test hold back or
// fail either step.
class LightWorkersTest : public LightFixture {
protected:
    // Starts real workers and records the names they were given.
    LightWorkerOptions recording(LightRuntimeFactory make_runtime = build_light_runtime) {
        // The wrapper captures the fixture, so the registry built from it must not outlive the
        // test. The name is recorded before the thread starts and before it is moved away.
        return LightWorkerOptions{[this](std::string name, std::function<void()> body) {
                                      {
                                          // The lock covers only the list, since submissions may
                                          // come from several threads, and it is released before
                                          // the thread is spawned.
                                          std::lock_guard lock(mutex_);
                                          names.push_back(name);
                                      }
                                      return spawn_light_worker_thread(std::move(name), std::move(body));
                                  },
                                  std::move(make_runtime)};
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return names;
    }
    // A write as a submitter would queue it.
    LightWrite write(std::uint64_t stamp, std::uint8_t percent) {
        // The stamp is chosen by the test, independently of any counter, which allows stale and
        // out-of-order writes.
        return LightWrite{stamp, context, kAll, light_settings(true, percent)};
    }

    std::size_t light_records() const {
        std::size_t n = 0;
        // Only records with the light target count, so output from other parts does not disturb
        // the totals.
        for (const auto& r : logs.records()) n += r.target == kLightTarget ? 1 : 0;
        return n;
    }

    std::mutex mutex_;
    std::vector<std::string> names;
};

TEST(LightWorkerNames, ColonsBecomeHyphensEverywhereAndNothingElseChanges) {
    EXPECT_EQ(light_worker_thread_name(core::hid::fmt_device_route(DeviceRoute::RawHid{
                  0x046D, 0xC900, 0xFF43, 0x0202, "serial:litra01"})),
              "quilmet-light-raw 046d-c900 usage ff43-0202 (serial-litra01)");
    // A text without colons gets only the prefix; its spaces stay.
    EXPECT_EQ(light_worker_thread_name("slot 2 on receiver QQ"), "quilmet-light-slot 2 on receiver QQ");
}

// The generation doubles as the stamp source: the first submission makes the entry and gets 1, the
// next one reuses it and gets 2.
TEST_F(LightWorkersTest, TheFirstSubmissionStartsOneWorkerAndLaterOnesReuseIt) {
    LightWorkers workers(recording());
    workers.submit(context, std::nullopt, light_settings(true, 10), kAll);
    EXPECT_TRUE(logs.contains("no target device — light write skipped", kLightTarget));
    EXPECT_TRUE(workers.entries().read()->empty());

    workers.submit(context, light_a, light_settings(true, 10), kAll);
    EXPECT_EQ(workers.generation(light_a), 1u);
    // The first write must finish before the second is submitted, or it could be overtaken and
    // never complete.
    wait_for_log("light re-apply completed");
    workers.submit(context, light_a, light_settings(false, 50, 4000), kAll);
    EXPECT_EQ(workers.generation(light_a), 2u);
    wait_for_log("light re-apply completed", 2);

    const auto text = core::hid::fmt_device_route(light_a);
    EXPECT_EQ(started(), std::vector<std::string>{light_worker_thread_name(text)});
    // The applied count of 5 is 2 from the first write, power and brightness, plus 3 from the
    // second, which also sets a temperature. Native brightness for 50 percent is 135.
    EXPECT_EQ(light_a_state(), (platform::sim::LitraLightState{false, native_of(50), 4000, 5, 0}));
    const auto completed = logs.find("light re-apply completed", kLightTarget);
    EXPECT_EQ(completed[0].level, log::Level::Info);
    // The record carries the worker's thread name, which shows the write ran there and not on the
    // submitting thread.
    EXPECT_EQ(completed[0].thread, light_worker_thread_name(text));
    EXPECT_EQ(*completed[0].field("route"), text);
    EXPECT_EQ(*completed[0].field("temperature"), "None");
    EXPECT_EQ(*completed[1].field("enabled"), "false");
    EXPECT_EQ(*completed[1].field("brightness"), "50");
    EXPECT_EQ(*completed[1].field("temperature"), "Some(4000)");
}

TEST_F(LightWorkersTest, TwoFirstSubmissionsAtOnceStartOneWorker) {
    LightWorkers workers(recording());
    // Both threads spin on this flag, so their submissions start as close together as possible.
    std::atomic<bool> go{false};
    auto submitter = [&](DeviceRoute route) {
        while (!go.load()) std::this_thread::yield();
        workers.submit(context, std::move(route), light_settings(true, 30), kAll);
    };
    // A Bolt and a Unifying route with one route text are one device to the registry.
    std::thread a(submitter, DeviceRoute::Bolt{"QQ", 2});
    std::thread b(submitter, DeviceRoute::Unifying{"QQ", 2});
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(started().size(), 1u);
    // Both submissions were stamped from one counter, 1 and 2. Two separate entries would have
    // left this at 1.
    EXPECT_EQ(workers.generation(DeviceRoute::Bolt{"QQ", 2}), 2u);
}

TEST_F(LightWorkersTest, ACancellationMakesQueuedWritesStaleAndTheNextSubmissionIsStampedAfterIt) {
    // The spawn function only stores the body and reports success, so the entry exists and its
    // queue fills while nothing is read from it.
    std::vector<std::function<void()>> held;  // workers not started yet, so writes stay queued
    LightWorkers workers(LightWorkerOptions{[&](std::string, std::function<void()> body) -> Result<void, std::string> {
        held.push_back(std::move(body));
        return ok;
    }});
    workers.cancel(light_a);  // unknown: makes nothing
    EXPECT_TRUE(workers.entries().read()->empty());

    // These take stamps 1 to 4. The cancellation raises the counter to 5 without queuing anything,
    // and the last submission gets 6, so it alone is current.
    for (std::uint8_t percent : {10, 20, 30, 40}) workers.submit(context, light_a, light_settings(true, percent), kAll);
    workers.cancel(light_a);
    EXPECT_EQ(workers.generation(light_a), 5u);
    workers.submit(context, light_a, light_settings(true, 60), kAll);
    EXPECT_EQ(workers.generation(light_a), 6u);

    // Six changes of the generation still started one worker.
    ASSERT_EQ(held.size(), 1u);
    std::thread worker(std::move(held[0]));
    wait_for_log("light re-apply completed");
    {
        // Moving the entry out and letting it go at the end of the block drops its sender. The
        // worker's loop then ends, and the join below can return.
        auto closing = std::move(workers.entries().write()->begin()->second);  // the last sender goes
    }
    worker.join();
    EXPECT_EQ(light_a_state().brightness, native_of(60));
    EXPECT_EQ(light_a_state().applied, 2u);  // one write: power and brightness
    EXPECT_EQ(logs.count("light re-apply completed"), 1u);
    // The four cancelled writes were folded into stamp 6 when the queue was drained, so none of
    // them was tested or logged by itself.
    EXPECT_FALSE(logs.contains("skipping superseded light re-apply"));
}

// Recovery takes two submissions: the first finds the queue closed, removes the entry and loses
// its write, and the second starts a new worker.
TEST_F(LightWorkersTest, ADeadWorkerIsRemovedByTheNextSubmissionAndTheOneAfterRestartsIt) {
    std::atomic<int> runtimes{0};
    std::promise<void> queued;  // the first worker dies only once its write is in its queue
    LightWorkers workers(recording([&]() -> Result<std::unique_ptr<asio::io_context>, std::string> {
        // Only the first worker fails. It waits for the promise first, so its submission is
        // complete before it dies.
        if (runtimes++ != 0) return build_light_runtime();
        queued.get_future().wait();
        return err(std::string("no event loop"));
    }));
    const auto text = core::hid::fmt_device_route(light_a);
    workers.submit(context, light_a, light_settings(true, 10), kAll);
    queued.set_value();
    wait_for_log("light worker runtime init failed");
    const auto failed = logs.find("light worker runtime init failed", kLightTarget);
    EXPECT_EQ(*failed[0].field("error"), "no event loop");
    EXPECT_EQ(*failed[0].field("route"), text);
    // The failure is logged before the receiver is known to be gone, so the log alone does not
    // show that the next send will fail.
    wait_until([&] { return workers.entries().read()->at(text).sender.is_closed(); });

    workers.submit(context, light_a, light_settings(true, 20), kAll);
    EXPECT_EQ(logs.count("light re-apply worker stopped", kLightTarget), 1u);
    // The second submission removed the entry and did not start a replacement.
    EXPECT_FALSE(workers.generation(light_a));

    workers.submit(context, light_a, light_settings(true, 30), kAll);
    // The new entry counts from 1 again and does not carry on from the dead worker's counter.
    EXPECT_EQ(workers.generation(light_a), 1u);
    wait_for_log("light re-apply completed");
    EXPECT_EQ(started().size(), 2u);
    // 30 percent is native 89. The 20 percent of the submission that found the dead worker was
    // never written.
    EXPECT_EQ(light_a_state().brightness, native_of(30));
}

TEST_F(LightWorkersTest, AWorkerThatCannotStartLeavesNoEntryAndTheNextSubmissionTriesAgain) {
    int attempts = 0;
    LightWorkers workers(LightWorkerOptions{[&](std::string name, std::function<void()> body) -> Result<void, std::string> {
        // Only the first attempt fails. With no entry left behind, the next submission goes
        // through the same path as a first one, and its generation is 1.
        if (attempts++ == 0) return err(std::string("Resource temporarily unavailable"));
        return spawn_light_worker_thread(std::move(name), std::move(body));
    }});
    workers.submit(context, light_a, light_settings(true, 10), kAll);
    const auto warned = logs.find("could not spawn light worker", kLightTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "Resource temporarily unavailable");
    EXPECT_FALSE(workers.generation(light_a));

    workers.submit(context, light_a, light_settings(true, 20), kAll);
    EXPECT_EQ(workers.generation(light_a), 1u);
    wait_for_log("light re-apply completed");
}

TEST_F(LightWorkersTest, APoisonedRegistryWarnsOnEverySubmissionAndCancellation) {
    LightWorkers workers(recording());
    // The exception unwinds while the write guard is alive, and that is what poisons the registry.
    try {
        auto entries = workers.entries().write();
        throw std::runtime_error("failed while holding the registry");
    } catch (const std::runtime_error&) {
    }
    // Two rounds show that the poison lasts and that the warning is repeated, not given once.
    for (int i = 0; i < 2; ++i) {
        workers.submit(context, light_a, light_settings(true, 10), kAll);
        workers.cancel(light_a);
    }
    EXPECT_EQ(logs.count("light worker registry poisoned — write skipped", kLightTarget), 2u);
    EXPECT_EQ(logs.count("light worker registry poisoned — cannot cancel stale write", kLightTarget), 2u);
    EXPECT_TRUE(started().empty());
}

// The worker's loop, driven directly: writes queued before it starts, the queue closed behind them.
class LightWorkerLoop : public LightWorkersTest {
protected:
    // Runs the loop on the test's own thread. It returns once the queue is empty, because the
    // sender is dropped first, so results can be checked straight away without waiting.
    void run(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& queued, std::uint64_t counter_at) {
        auto [tx, rx] = runtime::unbounded_channel<LightWrite>();
        for (const auto& [stamp, percent] : queued) ASSERT_TRUE(tx.send(write(stamp, percent)));
        { auto closing = std::move(tx); }
        // The counter has one fixed value for the whole run, as if all submissions and
        // cancellations had happened before the worker woke.
        run_light_worker(light_a, std::move(rx), std::make_shared<std::atomic<std::uint64_t>>(counter_at));
    }
};

// The highest stamp wins, whatever its place in the queue, and is then compared with the counter.
// With 5 queued before 4 and the counter at 5, the 50 percent of stamp 5 is written. With 3 and 4
// queued and the counter at 5, nothing is.
TEST_F(LightWorkerLoop, QueuedWritesFoldIntoTheHighestStampWhichAloneIsTested) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint8_t>> queued;  // (stamp, percent) in queue order
        std::uint64_t counter;
        std::optional<std::uint8_t> applied;
    };
    const std::vector<Case> cases = {
        {"a burst", {{2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}}, 6, 60},
        {"racing submitters sent the higher stamp first", {{5, 50}, {4, 40}}, 5, 50},
        {"cancelled after both were queued", {{3, 30}, {4, 40}}, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts log records from zero, whereas the reports to the light add up and are
        // compared with the number before the run.
        logs.clear();
        const std::size_t before = reports_to_a();
        run(c.queued, c.counter);
        if (c.applied) {
            EXPECT_EQ(light_a_state().brightness, native_of(*c.applied));
            EXPECT_EQ(logs.count("light re-apply completed"), 1u);
            EXPECT_EQ(logs.count("skipping superseded light re-apply"), 0u);
        } else {
            EXPECT_EQ(reports_to_a(), before);
            EXPECT_EQ(logs.count("skipping superseded light re-apply"), 1u);
        }
        // The writes folded away leave no record.
        EXPECT_EQ(light_records(), logs.count("light re-apply completed") + logs.count("skipping superseded light re-apply"));
    }
}

TEST_F(LightWorkerLoop, WithIoSuspendedTheWriteIsDroppedAndResumingWritesNothing) {
    suspend(true);
    // Stamp and counter are both 1, so the write is current and only the suspension can stop it.
    run({{1, 10}}, 1);
    EXPECT_EQ(logs.count("host device I/O suspended — light re-apply skipped", kLightTarget), 1u);
    suspend(false);
    // The write was taken off the queue and dropped, not kept for later, so resuming has nothing
    // to send.
    EXPECT_EQ(reports_to_a(), 0u);
    EXPECT_EQ(listings(), 0u);
}

// The stamp is checked twice: when a write leaves the queue, and again once it holds the light's
// lock. The log tells the two apart as superseded and canceled.
TEST_F(LightWorkerLoop, AWriteOvertakenUnderTheLockIsCanceledAndAFailureDoesNotStopTheNext) {
    auto [tx, rx] = runtime::unbounded_channel<LightWrite>();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The receiver is moved into the thread's lambda, which is mutable so that it can be moved on
    // into the worker.
    std::thread worker([&, rx = std::move(rx)]() mutable { run_light_worker(light_a, std::move(rx), counter); });

    // Another writer of the light holds its lock while write 1 comes.
    const auto lock = light_write_lock_for(light_a);
    auto holding = lock.try_lock();
    ASSERT_TRUE(holding);
    // The counter is raised before the send, here and below, so the write is current when the
    // worker picks it up. The other way round, the worker could meet a stamp ahead of the counter.
    counter->store(1);
    ASSERT_TRUE(tx.send(write(1, 10)));
    // Write 1 has now passed the first check and waits for the lock, so only the second check can
    // stop it.
    wait_until([&] { return lock.waiter_count() == 1; });
    // These five raise the counter to 6 and pile up behind the waiting write. Once the lock is
    // free, write 1 finds 6 against its own 1 and is canceled, and 2 to 6 fold into stamp 6 with
    // 60 percent.
    for (std::uint8_t stamp = 2; stamp <= 6; ++stamp) {
        counter->store(stamp);
        ASSERT_TRUE(tx.send(write(stamp, static_cast<std::uint8_t>(stamp * 10))));
    }
    holding.reset();
    wait_for_log("light re-apply completed");
    EXPECT_EQ(logs.count("skipping canceled light re-apply", kLightTarget), 1u);
    EXPECT_EQ(light_a_state().brightness, native_of(60));

    // An invalid temperature fails after power and brightness went out; the next write still goes.
    counter->store(7);
    // 2750 lies within 2700 to 6500 but is not a multiple of 100. It is the last command, so the
    // 70 percent before it has already reached the light.
    ASSERT_TRUE(tx.send(LightWrite{7, context, kAll, light_settings(true, 70, 2750)}));
    wait_for_log("light settings re-apply failed");
    const auto failed = logs.find("light settings re-apply failed", kLightTarget);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_NE(failed[0].field("error")->find("InvalidLightValue"), std::string::npos) << *failed[0].field("error");
    EXPECT_EQ(light_a_state().brightness, native_of(70));
    // A new write after the failure shows that the loop goes on and that the light's lock was
    // released.
    counter->store(8);
    ASSERT_TRUE(tx.send(write(8, 80)));
    wait_for_log("light re-apply completed", 2);
    EXPECT_EQ(light_a_state().brightness, native_of(80));

    { auto closing = std::move(tx); }
    worker.join();
    // No write was stale at the moment it left the queue, so the first check never dropped one in
    // this test.
    EXPECT_EQ(logs.count("skipping superseded light re-apply"), 0u);
}

}  // namespace
}  // namespace quilmet::agent_core::hardware::test
