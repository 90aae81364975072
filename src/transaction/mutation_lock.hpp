#pragma once
// The plug-in mutation lock: one exclusive lock on "plugin-mutation.lock" in the app-data
// folder that every change of plug-in folders, staging or the program's records holds.
//
// The lock belongs to the open handle, not to the process, so two threads of one process
// exclude each other as the user-interface process and an elevated helper do. It never
// waits: a second taker fails at once with the busy sentence. Closing the handle (destroying
// or overwriting the token) releases the lock, and so does the end of the holding process.
// The lock file itself is created empty, never written, truncated or deleted.
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

// Holding this token is holding the lock. Move-only; one owner.
class PluginMutationLock {
public:
    PluginMutationLock(PluginMutationLock&&) noexcept = default;
    PluginMutationLock& operator=(PluginMutationLock&&) noexcept = default;
    PluginMutationLock(const PluginMutationLock&) = delete;
    PluginMutationLock& operator=(const PluginMutationLock&) = delete;
    ~PluginMutationLock() = default;

private:
    explicit PluginMutationLock(fs::File file) : file_(std::move(file)) {}
    friend Result<PluginMutationLock> acquire_plugin_mutation_lock(const fs::Path& app_data_folder);

    fs::File file_;
};

// Takes the lock in `app_data_folder` (resolved by the caller), creating the folder when
// missing. Fails with the links sentence when the folder's path or the lock file is a link,
// with the operating-system error text when the folder or the file cannot be made or opened,
// and with the busy sentence when another handle holds the lock.
Result<PluginMutationLock> acquire_plugin_mutation_lock(const fs::Path& app_data_folder);

}  // namespace kb
