/*
 * Takes an exclusive file lock without waiting and returns it as a token that owns the open
 * handle. The folder path is checked for links before folders are made, and the lock file's path
 * both before and after the open; the lock is tried only once all these checks have passed.
 */
#include "transaction/mutation_lock.hpp"

#include <string>

#include "model/errors.hpp"
#include "transaction/path_guards.hpp"

namespace kb {

namespace {

std::string busy(const char* reason) {
    return std::string("Another plugin operation is busy. Wait for the install, folder change, or removal to finish "
                       "and try again. ") +
           reason;
}

}  // namespace

Result<PluginMutationLock> acquire_plugin_mutation_lock(const fs::Path& app_data_folder) {
    if (auto safe = reject_links_in_path(app_data_folder); !safe) return fail(safe.error());
    if (auto made = fs::create_private_dirs(app_data_folder); !made) return fail(io_error_to_text(made.error()));

    fs::Path lock_path = app_data_folder / "plugin-mutation.lock";
    if (auto safe = reject_links_in_path(lock_path); !safe) return fail(safe.error());
    auto file = fs::open_read_write_create(lock_path);
    if (!file) return fail(io_error_to_text(file.error()));
    // A link may have taken a component's place while the file was being opened.
    if (auto safe = reject_links_in_path(lock_path); !safe) return fail(safe.error());

    auto locked = file->try_lock_exclusive();
    // An outer error means the lock call itself failed, an inner false that another handle holds
    // the lock.
    if (!locked) return fail(busy("lock acquisition failed due to I/O error"));
    if (!*locked) return fail(busy("lock acquisition failed because the operation would block"));
    // The handle must move into the token; left in the local variable, it would close on return
    // and release the lock.
    return PluginMutationLock(std::move(*file));
}

}  // namespace kb
