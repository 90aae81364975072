/*
 * Previews and applies a folder change on a worker, with the plug-in mutation lock held for the
 * whole job. The task functions resolve app data first, so that failure is answered without
 * starting a worker. A successful preview saves the plan and registers its digest with the
 * elevated commands, which later accept that digest in a removal request. Apply works from the
 * plan id instead and leaves the mode and confirmation to its core.
 */
#include "lib/commands_folder_change.hpp"

#include "lib/async_work.hpp"
#include "lib/commands_elevated.hpp"
#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "model/folder_change_json.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {

using framework::AppHandle;

Result<CompactJson> preview_folder_change(const AppHandle& app, const std::string& profile_id, const std::string& new_path) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    // The closure copies the strings and the resolved path; inside it, app_data is the path itself
    // and no longer the result around it.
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
Result<CompactJson> run_preview_folder_change_blocking(const std::filesystem::path& app_data, const std::string& profile_id,
                                                       const std::string& new_path) {
    auto lock = acquire_plugin_mutation_lock(app_data);
    if (!lock) return fail(lock.error());
    auto previewed = folder_change::preview_and_save_reviewed_folder_change(app_data, profile_id, new_path,
                                                                            folder_change::current_folder_change_rights());
    if (!previewed) return fail(previewed.error());
    // Registered only after the preview has succeeded, so a failed one never makes a digest
    // acceptable to the elevated removal.
    remember_previewed_folder_change(previewed->plan_sha256);
    // The summary's own members, then the digest.
    std::string text = serialize_folder_change_plan(previewed->summary);
    // Drops the closing brace so one more member can follow: {"a":1} becomes
    // {"a":1,"plan_sha256":"..."}. This needs a non-empty object with nothing after its brace, and
    // a digest that needs no JSON escaping, since it is inserted raw.
    text.pop_back();
    text += ",\"plan_sha256\":\"" + previewed->plan_sha256 + "\"}";
    return CompactJson{std::move(text)};
}

Result<FolderChangeResult> run_apply_folder_change_blocking(const std::filesystem::path& app_data, const std::string& plan_id,
                                                            const std::string& mode, bool confirmed) {
    auto lock = acquire_plugin_mutation_lock(app_data);
    if (!lock) return fail(lock.error());
    return folder_change::apply_folder_change_plan(app_data, plan_id, mode, confirmed);
}

}  // namespace kb
