#pragma once
// Runs the same piece of file work for many files on a few threads at once: hashing and
// copying are bound by one core each, and a move handles thousands of files.
#include <cstddef>
#include <functional>

namespace kb::folder_change {

// Calls `work(i)` once for each i below `count`, on the calling thread and up to three more,
// and returns when every call has returned. Calls for different indices may run at the same
// time, so `work` touches only what belongs to its index; results go into slots the caller
// made beforehand. Order of the calls is not defined.
void for_each_file_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace kb::folder_change
