#pragma once
// The same piece of work for many items on a few threads at once: hashing is bound by one
// core a stream, and an install or its verification handles thousands of files.
#include <cstddef>
#include <functional>
#include <limits>

namespace kb {

// Enough to take hashing off the critical path without taking every core of the machine.
inline constexpr std::size_t kMaxWorkThreads = 4;

// For a folder change's checks, hashes and deletes, which the user waits on: every core the
// machine has.
inline constexpr std::size_t kEveryCore = std::numeric_limits<std::size_t>::max();

// Calls `work(i)` once for each i below `count`, on the calling thread and up to
// `max_threads - 1` more (never more than the machine's cores), and returns when every call has
// returned. Calls for different indices may run at the same time, so `work` touches only what
// belongs to its index; results go into slots the caller made beforehand. The order of the calls
// is not defined. When no thread can be started, the calling thread does all of it.
void for_each_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work,
                          std::size_t max_threads = kMaxWorkThreads);

}  // namespace kb
