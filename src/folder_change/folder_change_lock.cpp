/*
 * Guards folder changes with one static mutex and a flag that outlives each holder; the hold's
 * destructor sets the flag and the next acquire reads it.
 */
#include "folder_change/folder_change_lock.hpp"

#include <exception>

namespace kb::folder_change {

namespace {

struct LockState {
    std::mutex mutex;
    bool broken = false;  // guarded by mutex
};

LockState& lock_state() {
    static LockState state;
    return state;
}

}  // namespace

FolderChangeLockHold::FolderChangeLockHold(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

FolderChangeLockHold::~FolderChangeLockHold() {
    // Comparing counts instead of testing for any exception lets a hold be taken during unwinding:
    // 1 at entry and 1 at exit is a normal leave. A moved-from hold owns no lock and is skipped.
    // The mutex is still locked here, as members are released after this body.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) lock_state().broken = true;
}

Result<FolderChangeLockHold> acquire_folder_change_lock() {
    std::unique_lock lock(lock_state().mutex);
    if (lock_state().broken) return fail("Another folder change is busy.");
    return FolderChangeLockHold(std::move(lock));
}

}  // namespace kb::folder_change
