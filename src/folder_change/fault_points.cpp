/*
 * Keeps one process-wide hook behind a mutex and lets named points call it; an empty hook makes a
 * point do nothing.
 */
#include "folder_change/fault_points.hpp"

#ifdef KB_FAULT_POINTS
#include <mutex>

namespace kb::folder_change {

namespace {

std::mutex hook_mutex;
FaultPointHook& installed_hook() {
    static FaultPointHook hook;
    return hook;
}

}  // namespace

std::optional<std::string> reach_fault_point(std::string_view name) {
    FaultPointHook hook;
    {
        std::lock_guard guard(hook_mutex);
        // The hook is copied under the lock and called outside it, so a hook that blocks or
        // installs another hook does not deadlock.
        hook = installed_hook();
    }
    if (!hook) return std::nullopt;
    return hook(name);
}

void set_fault_point_hook(FaultPointHook hook) {
    std::lock_guard guard(hook_mutex);
    installed_hook() = std::move(hook);
}

}  // namespace kb::folder_change
#endif
