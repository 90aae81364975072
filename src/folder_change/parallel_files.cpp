#include "folder_change/parallel_files.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kb::folder_change {

namespace {

// Enough to keep hashing off the critical path without taking every core of the machine.
constexpr std::size_t kMaxThreads = 4;

}  // namespace

void for_each_file_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::size_t threads = std::min({kMaxThreads, count, std::size_t{std::max(1u, std::thread::hardware_concurrency())}});
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
        run();
    }  // joined here
}

}  // namespace kb::folder_change
