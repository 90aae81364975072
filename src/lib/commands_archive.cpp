#include "lib/commands_archive.hpp"

#include "archive/extraction_plan.hpp"
#include "archive/staged_extraction.hpp"
#include "archive/staging_cleanup.hpp"
#include "archive/zip_inspection.hpp"
#include "model/errors.hpp"
#include "transaction/install_history.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {

using framework::AppHandle;

// Inspection only reads, so it takes no lock and the archive may lie anywhere.
Result<ArchiveInspection> inspect_archive(const std::string& path,
                                          const std::optional<std::vector<std::string>>& recipe_paths) {
    return archive::inspect_zip_archive(path, recipe_paths);
}

Result<std::vector<ArchivePlanItem>> plan_archive(const std::string& path, const std::string& destination_key) {
    auto inspection = archive::inspect_zip_archive(path, std::nullopt);
    if (!inspection) return fail(inspection.error());
    return archive::plan_archive_extraction(*inspection, destination_key);
}

// The bodies below change staging or the backups: each takes the plug-in lock right after the
// app-data folder is resolved, before any other file work, and holds it to its end. The
// confirmation is the core's to test, under the lock, so a busy lock answers first.

Result<ArchiveExtraction> extract_archive(const AppHandle& app, const std::string& path) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    auto lock = acquire_plugin_mutation_lock(*app_data);
    if (!lock) return fail(lock.error());
    return archive::extract_staged_archive(*app_data, path);
}

Status discard_staged_package(const AppHandle& app, const std::string& path) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    auto lock = acquire_plugin_mutation_lock(*app_data);
    if (!lock) return fail(lock.error());
    // Staging is formed from a second resolution, as joined: the core compares it uncanonicalised.
    auto staging_app_data = app.app_data_dir();
    if (!staging_app_data) return fail(framework_error_to_text(staging_app_data.error()));
    return archive::discard_staged_archive(*staging_app_data / "staging", path);
}

Result<std::uint64_t> clean_staging(const AppHandle& app, bool confirmed) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    auto lock = acquire_plugin_mutation_lock(*app_data);
    if (!lock) return fail(lock.error());
    return archive::clean_staging_folder(*app_data, confirmed);
}

// The history is read before the confirmation is tested, so an unreadable history answers
// even an unconfirmed call.
Result<std::uint64_t> prune_undone_backups(const AppHandle& app, bool confirmed) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    auto lock = acquire_plugin_mutation_lock(*app_data);
    if (!lock) return fail(lock.error());
    auto records = read_install_history_file(*app_data / kInstallHistoryFileName);
    if (!records) return fail(records.error());
    return archive::prune_undone_backup_folders(*records, confirmed);
}

}  // namespace kb
