// Work spread over threads: every index once, and never more threads at once than asked for
// or than the machine has.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/parallel_work.hpp"

namespace kb {
namespace {

TEST(ParallelWork, EachIndexOnceOnAtMostTheThreadsAskedFor) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const struct {
        std::size_t count;
        std::size_t max_threads;
    } cases[] = {{0, kMaxWorkThreads}, {1, kEveryCore}, {40, 1}, {40, kMaxWorkThreads}, {40, kEveryCore}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " items, " << c.max_threads << " threads");
        std::vector<std::atomic<int>> calls(c.count);
        std::atomic<std::size_t> running{0};
        std::atomic<std::size_t> most{0};
        for_each_in_parallel(
            c.count,
            [&](std::size_t i) {
                std::size_t now = running.fetch_add(1) + 1;
                for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                // Long enough for the other threads to have started and taken items of their own.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                calls[i].fetch_add(1);
                running.fetch_sub(1);
            },
            c.max_threads);
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << "index " << i;
        const std::size_t allowed = std::min({c.max_threads, cores, std::max<std::size_t>(c.count, 1)});
        EXPECT_LE(most.load(), allowed);
        if (c.count >= 40 && cores > 1 && c.max_threads > 1) {
            EXPECT_GT(most.load(), 1u) << "the work never ran side by side";
        }
    }
}

}  // namespace
}  // namespace kb
