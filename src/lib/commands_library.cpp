/*
 * Serves the inventory, catalog, destination-profile and diagnostics commands, mostly by resolving
 * a folder and passing it to the scanner or catalog code; the first failure ends the command.
 * Writing the inventory or the profiles takes the plug-in mutation lock, and so does
 * load_destination_profiles, because it may have to settle an interrupted folder change. The other
 * reads take no lock. The folder scan alone goes to the blocking pool, through its own worker
 * function.
 */
#include "lib/commands_library.hpp"

#include <optional>
#include <string>

#include "catalog/catalog_install_plans.hpp"
#include "catalog/catalog_matching.hpp"
#include "catalog/collection_comparison.hpp"
#include "catalog/library_health.hpp"
#include "folder_change/folder_change_recovery.hpp"
#include "platform/system.hpp"
#include "scanner/folder_suggestions.hpp"
#include "scanner/library_records.hpp"
#include "scanner/plugin_scanner.hpp"
#include "scanner/support_diagnostics.hpp"
#include "transaction/install_history.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {

using framework::AppHandle;

namespace {

// One place for the history's file name, so health checks and support diagnostics read the same
// records.
Result<std::vector<InstallationRecord>> load_app_history(const fs::Path& app_data) {
    return read_install_history_file(app_data / kInstallHistoryFileName);
}

// A change that its journal shows as interrupted is finished or rolled back before the
// profiles are read, under the same lock.
Status finish_interrupted_folder_change_step(const fs::Path& app_data) {
    // The caller must already hold the plug-in mutation lock; this step does not take it.
    return folder_change::recover_interrupted_folder_change(app_data);
}

// ProgramW6432 names the 64-bit program-files folder even to a 32-bit process; a variable
// that is set but empty still counts as set.
std::optional<fs::Path> program_files_folder() {
    // The order matters: in a 32-bit process on 64-bit Windows, ProgramFiles names the x86 folder,
    // so it serves only as the fallback.
    if (auto wide = sys::get_env_path("ProgramW6432")) return wide;
    return sys::get_env_path("ProgramFiles");
    return std::nullopt;
}

}  // namespace

Result<std::vector<PluginEntry>> load_inventory(const AppHandle& app) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return scanner::read_inventory(*app_data);
}

// The lock stays in a local variable until the return, so it covers the whole write. A lock that
// cannot be had fails the command before anything is written.
Status persist_inventory(const AppHandle& app, const std::vector<PluginEntry>& entries) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    auto lock = acquire_plugin_mutation_lock(*app_data);
    if (!lock) return fail(lock.error());
    return scanner::write_inventory(*app_data, entries);
}

// The entries are taken by value and moved on, so a caller that no longer needs its list can move
// it in and avoid a copy.
Result<std::vector<PluginEntry>> match_catalog(std::vector<PluginEntry> entries, const std::vector<CatalogPlugin>& catalog) {
    return catalog::match_inventory_to_catalog(std::move(entries), catalog);
}

Result<std::vector<CollectionComparison>> compare_collection(const std::vector<std::string>& installed_ids,
                                                             const std::vector<CollectionPluginInput>& plugins,
                                                             const std::vector<DestinationProfile>& profiles) {
    return catalog::compare_collection_core(installed_ids, plugins, profiles);
}

// Entries and profiles are judged as the caller passes them and are not read again from disk; only
// the install history comes from app data. Unsaved edits therefore count in the diagnosis.
Result<std::vector<LibraryIssue>> diagnose_inventory(const AppHandle& app, const std::vector<PluginEntry>& entries,
                                                     const std::vector<DestinationProfile>& profiles) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    auto history = load_app_history(*app_data);
    if (!history) return fail(history.error());
    return catalog::diagnose_library_health(entries, profiles, *history);
}

Result<std::vector<PlannedInstallation>> plan_installations(const std::vector<std::string>& plugin_ids,
                                                            const std::vector<CatalogPlugin>& catalog) {
    return catalog::plan_catalog_installations(plugin_ids, catalog);
}

Result<SupportDiagnostics> support_diagnostics(const AppHandle& app) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    auto inventory = scanner::read_inventory(*app_data);
    if (!inventory) return fail(inventory.error());
    auto history = load_app_history(*app_data);
    if (!history) return fail(history.error());
    // Only the number of inventory entries is passed, not the entries: an inventory of 12 plug-ins
    // contributes just the number 12. The history is passed whole.
    return scanner::build_support_diagnostics(*app_data, app.version(), inventory->size(), *history);
}

Status export_support_diagnostics(const AppHandle& app, const std::string& destination) {
    // Built anew: the file never reuses a summary shown earlier.
    auto diagnostics = support_diagnostics(app);
    // If the summary cannot be built, the destination is never touched.
    if (!diagnostics) return fail(diagnostics.error());
    return scanner::write_support_diagnostics_file(*diagnostics, destination);
}

Result<std::vector<DestinationProfile>> load_destination_profiles(const AppHandle& app) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    auto lock = acquire_plugin_mutation_lock(*app_data);
    if (!lock) return fail(lock.error());
    // Must stand between the lock and the read: the profiles answered are then those left after
    // recovery. A failed recovery fails the load instead of answering profiles from an unsettled
    // change.
    if (auto recovered = finish_interrupted_folder_change_step(*app_data); !recovered) return fail(recovered.error());
    return scanner::read_destination_profiles(*app_data);
}

// Unlike the load, this does not run recovery first; it writes the given profiles once the lock is
// held.
Status save_destination_profiles(const AppHandle& app, const std::vector<DestinationProfile>& profiles) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    auto lock = acquire_plugin_mutation_lock(*app_data);
    if (!lock) return fail(lock.error());
    return scanner::write_destination_profiles(*app_data, profiles);
}

Result<std::vector<PluginFolderSuggestion>> plugin_folder_suggestions(const AppHandle& app) {
    auto documents = app.documents_dir();
    if (!documents) return fail(documents.error());
    // The program-files folder is optional and its absence is passed on as such, whereas a missing
    // documents folder has already failed the command.
    return scanner::suggest_plugin_folders(*documents, program_files_folder());
}

Result<std::vector<DestinationProfile>> read_destination_profiles(const AppHandle& app) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return scanner::read_destination_profiles(*app_data);
}

Result<std::vector<PluginEntry>> scan_folder(const AppHandle& app, const std::string& path) {
    // The path is copied into the closure, so the worker does not rely on the caller's string.
    auto outcome = app.runtime().run_blocking([path] { return run_scan_folder_blocking(path); });
    // This prefix marks a failure of the worker itself. An ordinary scan error is the worker's
    // normal answer and is returned below with its own text.
    if (!outcome) return fail("Scanner worker stopped unexpectedly: " + outcome.error().text);
    return std::move(*outcome);
}

Result<std::vector<PluginEntry>> run_scan_folder_blocking(const std::string& path) {
    auto entries = scanner::scan_plugin_folder(path);
    // The scanner reports its own error type, turned into text here so that the task above can
    // pass it on unchanged.
    if (!entries) return fail(scanner::describe_scan_error(entries.error()));
    return std::move(*entries);
}

}  // namespace kb
