/*
 * Exercises Runtime: run_blocking carries work to another thread and gives the caller either its
 * value or a failure text that names the task, while spawn starts a task without waiting and
 * passes it its number. Failures are provoked by throwing and by shutting the runtime down first.
 * The tests that need threads to meet use the Latch below, so they depend on no timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/runtime.hpp"

namespace kb::framework {
namespace {

// A latch on a mutex and a condition variable. std::latch waits through libstdc++'s atomic
// wait, which on targets without a futex (MinGW) checks the value before it takes the lock
// that notify never takes, so a count_down in between is lost and the waiter sleeps forever.
class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    void count_down() {
        std::lock_guard lock(mutex_);
        // Notified under the lock, so a waiter cannot return, and let the latch be destroyed,
        // while notify_all is still running.
        if (--count_ == 0) zero_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock before sleeping, so a count that already reached
        // zero returns at once.
        zero_.wait(lock, [this] { return count_ == 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    std::ptrdiff_t count_;
};

TEST(Runtime, BlockingWorkRunsOnAPoolThreadAndHandsBackItsValue) {
    Runtime runtime;
    auto caller = std::this_thread::get_id();
    auto outcome = runtime.run_blocking([caller] { return std::this_thread::get_id() != caller; });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome);
}

TEST(Runtime, APanicBecomesTheTaskFailureTextWithItsMessage) {
    Runtime runtime;
    auto outcome = runtime.run_blocking([]() -> int { throw std::runtime_error("scanner exploded"); });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().text.starts_with("task ")) << outcome.error().text;
    EXPECT_TRUE(outcome.error().text.ends_with(" panicked with message scanner exploded")) << outcome.error().text;

    // An int is not a std::exception, so there is no message to read and the text stops after
    // "panicked".
    auto silent = runtime.run_blocking([]() -> int { throw 42; });
    ASSERT_FALSE(silent.has_value());
    EXPECT_TRUE(silent.error().text.ends_with(" panicked")) << silent.error().text;
    EXPECT_EQ(silent.error().text.find("message"), std::string::npos);
}

TEST(Runtime, TasksAreNumberedAndTheNumberIsInTheFailureText) {
    Runtime runtime;
    auto first = runtime.run_blocking([]() -> int { throw 1; });
    auto second = runtime.run_blocking([]() -> int { throw 1; });
    ASSERT_FALSE(first.has_value());
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(first.error().text, second.error().text);
    // A fresh Runtime counts its tasks from 1, which makes the exact text predictable.
    EXPECT_EQ(first.error().text, "task 1 panicked");
    EXPECT_EQ(second.error().text, "task 2 panicked");
}

TEST(Runtime, WorkDroppedBecauseTheRuntimeEndedIsCancelled) {
    Runtime runtime;
    // Shut down first, so the work below is dropped and not run. It still uses up a number, hence
    // "task 1" in the text.
    runtime.shut_down();
    auto outcome = runtime.run_blocking([] { return 1; });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text, "task 1 was cancelled");
}

TEST(Runtime, WhatTheWorkCapturedIsReleasedBeforeTheWaiterResumesEvenAfterAPanic) {
    Runtime runtime;
    auto held = std::make_shared<int>(7);  // stands in for a lock handle owned by the worker
    auto outcome = runtime.run_blocking([held]() -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(outcome.has_value());
    // Only the test's own pointer may remain; a copy still alive in the pool would make this 2 or
    // more.
    EXPECT_EQ(held.use_count(), 1);
}

TEST(Runtime, TwoBlockingWorksRunAtTheSameTime) {
    Runtime runtime;
    // Each work waits for the other inside the pool. If the runtime ran them one after the other,
    // this test would hang rather than fail.
    Latch both_started(2);
    auto work = [&both_started] {
        both_started.arrive_and_wait();  // returns only when the other one runs too
        return true;
    };
    std::atomic<int> done{0};
    std::jthread first([&] { done += runtime.run_blocking(work).value_or(false) ? 1 : 0; });
    std::jthread second([&] { done += runtime.run_blocking(work).value_or(false) ? 1 : 0; });
    first.join();
    second.join();
    EXPECT_EQ(done.load(), 2);
}

TEST(Runtime, SpawnedTasksRunAndKnowTheirNumber) {
    Runtime runtime;
    Latch finished(2);
    std::atomic<std::uint64_t> ids{0};
    runtime.spawn([&](std::uint64_t id) {
        // The number is added before the count down, so once wait() returns both additions are in:
        // 1 + 2 = 3.
        ids += id;
        finished.count_down();
    });
    runtime.spawn([&](std::uint64_t id) {
        ids += id;
        finished.count_down();
    });
    finished.wait();
    EXPECT_EQ(ids.load(), 3u);
}

}  // namespace
}  // namespace kb::framework
