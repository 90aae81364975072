#include "lib/commands_library.hpp"

#include <string>

#include "lib/async_work.hpp"
#include "lib/not_available.hpp"

namespace kb {

using framework::AppHandle;

Result<std::vector<PluginEntry>> load_inventory(const AppHandle&) { return not_available("load_inventory"); }

Status persist_inventory(const AppHandle&, const std::vector<PluginEntry>&) { return not_available("persist_inventory"); }

Result<std::vector<PluginEntry>> match_catalog(std::vector<PluginEntry>, const std::vector<CatalogPlugin>&) {
    return not_available("match_catalog");
}

Result<std::vector<CollectionComparison>> compare_collection(const std::vector<std::string>&,
                                                             const std::vector<CollectionPluginInput>&,
                                                             const std::vector<DestinationProfile>&) {
    return not_available("compare_collection");
}

Result<std::vector<LibraryIssue>> diagnose_inventory(const AppHandle&, const std::vector<PluginEntry>&,
                                                     const std::vector<DestinationProfile>&) {
    return not_available("diagnose_inventory");
}

Result<std::vector<PlannedInstallation>> plan_installations(const std::vector<std::string>&, const std::vector<CatalogPlugin>&) {
    return not_available("plan_installations");
}

Result<SupportDiagnostics> support_diagnostics(const AppHandle&) { return not_available("support_diagnostics"); }

Status export_support_diagnostics(const AppHandle&, const std::string&) { return not_available("export_support_diagnostics"); }

Result<std::vector<DestinationProfile>> load_destination_profiles(const AppHandle&) {
    return not_available("load_destination_profiles");
}

Status save_destination_profiles(const AppHandle&, const std::vector<DestinationProfile>&) {
    return not_available("save_destination_profiles");
}

Result<std::vector<PluginFolderSuggestion>> plugin_folder_suggestions(const AppHandle&) {
    return not_available("plugin_folder_suggestions");
}

Result<std::vector<DestinationProfile>> read_destination_profiles(const AppHandle&) {
    return fail("The destination profiles are not available in this build yet.");
}

Result<std::vector<PluginEntry>> scan_folder(const AppHandle& app, const std::string& path) {
    auto outcome = app.runtime().run_blocking([path] { return run_scan_folder_blocking(path); });
    if (!outcome) return fail("Scanner worker stopped unexpectedly: " + outcome.error().text);
    return std::move(*outcome);
}

Result<std::vector<PluginEntry>> run_scan_folder_blocking(const std::string&) { return not_available("scan_folder"); }

}  // namespace kb
