/*
 * Sends install and removal requests to the elevated helper and answers its tickets and results as
 * JSON text. Both launches pass through run_worker to a blocking worker that ends in submit; a
 * removal first goes through with_reviewed_plan, which settles the digest a folder change is named
 * by. The shared state is one process-wide set of previewed digests behind a mutex. A preview has
 * to add its digest there before a request naming that digest can pass.
 */
#include "lib/commands_elevated.hpp"

#include <mutex>
#include <set>
#include <string_view>

#include "elevated_helper/helper_session.hpp"
#include "model/protected_locations.hpp"
#include "elevated_helper/result_polling.hpp"
#include "folder_change/folder_change_recovery.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_paths.hpp"
#include "folder_change/saved_plans.hpp"
#include "lib/async_work.hpp"
#include "model/folder_change_json.hpp"
#include "model/errors.hpp"
#include "model/helper_documents_json.hpp"

namespace kb {

using framework::AppHandle;

namespace {

// Turns the framework's own error into the text error that the rest of these functions return.
Result<fs::Path> app_data_of(const AppHandle& app) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    return *app_data;
}

// The app-data result is handed on unchecked, so a failed lookup is dealt with by
// submit_elevated_request. An install passes operations and no removal; a removal passes an empty
// operation list.
Result<CompactJson> submit(const AppHandle& app, const std::vector<HelperInstallOperation>& operations,
                           const std::optional<HelperRemoval>& removal) {
    auto ticket = submit_elevated_request(elevated_session_slot(), helper_launch_from_options(app.elevation_options()),
                                          app_data_of(app), operations, removal);
    if (!ticket) return fail(ticket.error());
    return CompactJson{serialize_elevated_request_ticket(*ticket)};
}

struct PreviewedFolderChanges {
    std::mutex mutex;
    std::set<std::string> digests;
};

// Created on first use and kept until the process ends, so a restart begins with no previewed
// plans. The set may be touched only with its mutex held, as both users below do.
PreviewedFolderChanges& previewed_folder_changes() {
    static PreviewedFolderChanges previewed;
    return previewed;
}

bool previewed_in_this_run(const std::string& plan_sha256) {
    auto& previewed = previewed_folder_changes();
    std::lock_guard lock(previewed.mutex);
    return previewed.digests.contains(plan_sha256);
}

// A folder change the page names without a digest is the interrupted move the folder loads
// reported: the request names the plan its journal holds, the one the user was shown (the helper
// continues it only when it started it), or, when that move has been finished or rolled back
// meanwhile, the plan as it is saved, when this run previewed it. App data is anybody's of this
// user to write, so a plan found there alone is never sent.
Result<HelperRemoval> with_reviewed_plan(const AppHandle& app, HelperRemoval removal) {
    // This points into the local copy, so setting planSha256 through it changes the removal that
    // is returned. Other kinds of removal pass through untouched.
    auto* folder_change = std::get_if<FolderChangeRemoval>(&removal);
    if (!folder_change) return removal;
    if (folder_change->planSha256) {
        if (!previewed_in_this_run(*folder_change->planSha256)) return fail(std::string(kFolderChangeNotPreviewedHere));
        return removal;
    }
    auto app_data = app_data_of(app);
    if (!app_data) return fail(app_data.error());
    // Two levels of answer: a failed read is an error, while a successful read holding nothing
    // means there is no journal and the saved plan is tried below.
    auto bytes = folder_change::read_folder_change_metadata(folder_change::journal_path(*app_data));
    if (!bytes) return fail(bytes.error());
    if (*bytes) {
        auto journal = parse_folder_change_journal(**bytes);
        if (!journal) return fail(folder_change::describe_folder_change_json_error(journal.error()));
        // A journal for another plan ends the request here; it does not fall back to the saved
        // plan.
        if (journal->plan.summary.plan_id != folder_change->planId)
            return fail(std::string(folder_change::kForeignJournal));
        folder_change->planSha256 = folder_change::saved_plan_digest(journal->plan);
        return removal;
    }
    auto plan = folder_change::load_saved_folder_change_plan(*app_data, folder_change->planId);
    if (!plan) return fail(plan.error());
    folder_change->planSha256 = folder_change::saved_plan_digest(*plan);
    // The digest is computed from the plan just loaded, so a saved plan whose content changed
    // since its preview gives a different digest and is refused.
    if (!previewed_in_this_run(*folder_change->planSha256)) return fail(std::string(kFolderChangeNotPreviewedHere));
    return removal;
}

}  // namespace

void remember_previewed_folder_change(const std::string& plan_sha256) {
    auto& previewed = previewed_folder_changes();
    std::lock_guard lock(previewed.mutex);
    previewed.digests.insert(plan_sha256);
}

Result<std::vector<bool>> protected_plugin_paths(const AppHandle& app, const std::vector<std::string>& paths) {
    // A value set in the options wins even when it is false; the process itself is asked only when
    // the option is empty.
    Result<bool> elevated = app.elevation_options().process_elevated ? Result<bool>(*app.elevation_options().process_elevated)
                                                                     : is_process_elevated();
    if (!elevated) return fail(elevated.error());
    return protected_plugin_path_flags(paths, *elevated);
}

Result<CompactJson> read_elevated_install_result(const AppHandle& app, const std::string& session_id,
                                                 const std::string& request_id) {
    auto outcome = read_elevated_helper_result(app_data_of(app), session_id, request_id);
    if (!outcome) return fail(outcome.error());
    // Pending is a success, not an error: the caller gets the JSON text null and can ask again.
    if (!*outcome) return CompactJson{"null"};
    auto text = serialize_elevated_helper_result(**outcome);
    if (!text) return fail(text.error());
    return CompactJson{std::move(*text)};
}

Result<CompactJson> launch_elevated_install_helper(const AppHandle& app, const std::vector<HelperInstallOperation>& operations) {
    // The closure captures the handle and the operations by value, so it does not depend on the
    // caller's references.
    return run_worker(app, [app, operations] { return run_launch_elevated_install_helper_blocking(app, operations); });
}

Result<CompactJson> launch_elevated_removal(const AppHandle& app, const HelperRemoval& removal, bool confirmed) {
    // Confirmation is checked only here. The blocking worker takes no such flag, so whoever calls
    // it directly must have checked first.
    if (!confirmed) return fail("File changes require explicit confirmation.");
    return run_worker(app, [app, removal] { return run_launch_elevated_removal_blocking(app, removal); });
}

Result<CompactJson> run_launch_elevated_install_helper_blocking(const AppHandle& app,
                                                                const std::vector<HelperInstallOperation>& operations) {
    return submit(app, operations, std::nullopt);
}

Result<CompactJson> run_launch_elevated_removal_blocking(const AppHandle& app, const HelperRemoval& removal) {
    auto named = with_reviewed_plan(app, removal);
    if (!named) return fail(named.error());
    return submit(app, {}, *named);
}

}  // namespace kb
