#include "lib/commands_folder_change.hpp"

#include "lib/async_work.hpp"
#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {

using framework::AppHandle;

Result<FolderChangePlan> preview_folder_change(const AppHandle& app, const std::string& profile_id, const std::string& new_path) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return run_worker(app, [=, app_data = *app_data] { return run_preview_folder_change_blocking(app_data, profile_id, new_path); });
}

Result<FolderChangeResult> apply_folder_change(const AppHandle& app, const std::string& plan_id, const std::string& mode,
                                               bool confirmed) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return run_worker(app, [=, app_data = *app_data] {
        return run_apply_folder_change_blocking(app_data, plan_id, mode, confirmed);
    });
}

// Both workers hold the plug-in lock around their core, so a busy lock answers first, before
// the apply's confirmation is looked at.
Result<FolderChangePlan> run_preview_folder_change_blocking(const std::filesystem::path& app_data, const std::string& profile_id,
                                                            const std::string& new_path) {
    auto lock = acquire_plugin_mutation_lock(app_data);
    if (!lock) return fail(lock.error());
    return folder_change::preview_and_save_folder_change(app_data, profile_id, new_path,
                                                         folder_change::current_folder_change_rights());
}

Result<FolderChangeResult> run_apply_folder_change_blocking(const std::filesystem::path& app_data, const std::string& plan_id,
                                                            const std::string& mode, bool confirmed) {
    auto lock = acquire_plugin_mutation_lock(app_data);
    if (!lock) return fail(lock.error());
    return folder_change::apply_folder_change_plan(app_data, plan_id, mode, confirmed);
}

}  // namespace kb
