/*
 * Turns result records into JSON text through write_infallible, which hands back a plain string,
 * so callers have no error to handle. The layout comes from the JsonRecord specializations in the
 * header, and the functions here choose just the record type and the style. Support diagnostics
 * come in both styles from the same field table.
 */
#include "model/library_results_json.hpp"

namespace kb {

using codec::Style;
using codec::write_infallible;

std::string serialize_collection_comparisons(const std::vector<CollectionComparison>& items) {
    return write_infallible(items, Style::Compact);
}

std::string serialize_library_issues(const std::vector<LibraryIssue>& items) {
    return write_infallible(items, Style::Compact);
}

std::string serialize_plugin_folder_suggestions(const std::vector<PluginFolderSuggestion>& items) {
    return write_infallible(items, Style::Compact);
}

std::string serialize_planned_installations(const std::vector<PlannedInstallation>& items) {
    return write_infallible(items, Style::Compact);
}

std::string serialize_maintenance_status(const MaintenanceStatus& status) {
    return write_infallible(status, Style::Compact);
}

std::string serialize_support_diagnostics(const SupportDiagnostics& diagnostics) {
    return write_infallible(diagnostics, Style::Compact);
}

std::string serialize_support_diagnostics_pretty(const SupportDiagnostics& diagnostics) {
    return write_infallible(diagnostics, Style::Pretty);
}

}  // namespace kb
