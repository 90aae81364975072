/*
 * Declares the commands behind the plug-in library, its settings and its diagnostics. Some work
 * purely on their arguments, while those given an app handle mostly read or write files in app
 * data. Profiles have two readers, which differ in locking and recovery, so the choice between
 * them matters.
 */
#pragma once
// Bodies of the library and settings commands, and the folder scan.
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "model/records.hpp"
#include "platform/result.hpp"

namespace kb {

// Synchronous bodies.
Result<std::vector<PluginEntry>> load_inventory(const framework::AppHandle& app);
// Fails without writing when the plug-in mutation lock cannot be taken.
Status persist_inventory(const framework::AppHandle& app, const std::vector<PluginEntry>& entries);
Result<std::vector<PluginEntry>> match_catalog(std::vector<PluginEntry> entries, const std::vector<CatalogPlugin>& catalog);
// Needs no app handle: the answer depends on the three lists alone.
Result<std::vector<CollectionComparison>> compare_collection(const std::vector<std::string>& installed_ids,
                                                             const std::vector<CollectionPluginInput>& plugins,
                                                             const std::vector<DestinationProfile>& profiles);
// Combines the given lists with the stored install history, and fails if that history cannot be
// read.
Result<std::vector<LibraryIssue>> diagnose_inventory(const framework::AppHandle& app, const std::vector<PluginEntry>& entries,
                                                     const std::vector<DestinationProfile>& profiles);
Result<std::vector<PlannedInstallation>> plan_installations(const std::vector<std::string>& plugin_ids,
                                                            const std::vector<CatalogPlugin>& catalog);
Result<SupportDiagnostics> support_diagnostics(const framework::AppHandle& app);
Status export_support_diagnostics(const framework::AppHandle& app, const std::string& destination);
// Takes the mutation lock and settles an interrupted folder change first, so it can fail where the
// plain reader below would answer.
Result<std::vector<DestinationProfile>> load_destination_profiles(const framework::AppHandle& app);
// Takes the same lock as the load.
Status save_destination_profiles(const framework::AppHandle& app, const std::vector<DestinationProfile>& profiles);
Result<std::vector<PluginFolderSuggestion>> plugin_folder_suggestions(const framework::AppHandle& app);

// Reads destinations.json without a lock (the profile store's reader).
Result<std::vector<DestinationProfile>> read_destination_profiles(const framework::AppHandle& app);

// Asynchronous task: the scan runs on the blocking pool.
Result<std::vector<PluginEntry>> scan_folder(const framework::AppHandle& app, const std::string& path);
// Its blocking worker.
Result<std::vector<PluginEntry>> run_scan_folder_blocking(const std::string& path);

}  // namespace kb
