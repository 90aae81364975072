#pragma once
// The process-wide folder-change lock: one holder at a time, the others wait. A holder that
// leaves by an unexpected fault (an exception unwinding through it) breaks the lock for the
// rest of the process, since the folder-change files may then be in a state nobody checked.
#include <mutex>

#include "platform/result.hpp"

namespace kb::folder_change {

class FolderChangeLockHold {
public:
    FolderChangeLockHold(FolderChangeLockHold&& other) noexcept = default;
    FolderChangeLockHold(const FolderChangeLockHold&) = delete;
    FolderChangeLockHold& operator=(const FolderChangeLockHold&) = delete;
    FolderChangeLockHold& operator=(FolderChangeLockHold&&) = delete;
    ~FolderChangeLockHold();

private:
    friend Result<FolderChangeLockHold> acquire_folder_change_lock();
    explicit FolderChangeLockHold(std::unique_lock<std::mutex> lock);
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_ = 0;
};

// Waits for the lock; fails with "Another folder change is busy." once it is broken.
Result<FolderChangeLockHold> acquire_folder_change_lock();

}  // namespace kb::folder_change
