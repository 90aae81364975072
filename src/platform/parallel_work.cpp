/*
 * Shares out indices through one atomic counter: the calling thread and its helpers each take the
 * next index until none is left.
 */
#include "platform/parallel_work.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace kb {

void for_each_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work, std::size_t max_threads) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min({std::max<std::size_t>(max_threads, 1), count, cores});
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    };
    {
        // The helpers refer to next, count and work in this frame, so the vector's end must join
        // them before the function returns.
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(run);
            } catch (const std::system_error&) {
                break;  // the threads already started, and this one, share the rest
            }
        }
        run();
    }  // joined here
}

}  // namespace kb
