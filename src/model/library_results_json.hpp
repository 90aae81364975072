/*
 * Maps the result structs to JSON by specializing JsonRecord with a table of key texts and member
 * pointers, which the shared codec uses when a serialize function is called. The specializations
 * must be visible wherever the codec is instantiated for these types, which is why they stand in
 * the header. None of the fields uses PathCodec, in keeping with serializers that return a plain
 * string instead of a result.
 */
#pragma once
// Writers of the library and maintenance results; every key is always written.
#include <string>
#include <string_view>
#include <vector>

#include "model/json_codec.hpp"
#include "model/library_results.hpp"
#include "model/plugin_format_json.hpp"

namespace kb {

namespace codec {

// status is a plain string, so this table does not hold it to the texts listed at the struct.
template <>
struct JsonRecord<CollectionComparison> {
    static constexpr std::string_view name = "CollectionComparison";
    // The key is a text of its own beside the member pointer: renaming the member leaves the JSON
    // as it was, while editing the text changes what readers of the output see.
    static constexpr auto fields = std::make_tuple(
        field("plugin_id", &CollectionComparison::plugin_id),
        field("status", &CollectionComparison::status),
        field("reason", &CollectionComparison::reason));
};

// paths goes through the codec for a list of strings, unlike the path of PluginEntry, which is
// marked with PathCodec and can make a write fail.
template <>
struct JsonRecord<LibraryIssue> {
    static constexpr std::string_view name = "LibraryIssue";
    static constexpr auto fields = std::make_tuple(
        field("code", &LibraryIssue::code),
        field("severity", &LibraryIssue::severity),
        field("title", &LibraryIssue::title),
        field("detail", &LibraryIssue::detail),
        field("paths", &LibraryIssue::paths));
};

// format is text here, not the PluginFormat enumeration, so the names in JsonEnum play no part in
// writing it.
template <>
struct JsonRecord<PluginFolderSuggestion> {
    static constexpr std::string_view name = "PluginFolderSuggestion";
    static constexpr auto fields = std::make_tuple(
        field("format", &PluginFolderSuggestion::format),
        field("path", &PluginFolderSuggestion::path),
        field("title", &PluginFolderSuggestion::title),
        field("description", &PluginFolderSuggestion::description));
};

// format is the enumeration here and needs JsonEnum<PluginFormat> from plugin_format_json.hpp.
// source_url is not marked left_off, so an absent address still appears, as null.
template <>
struct JsonRecord<PlannedInstallation> {
    static constexpr std::string_view name = "PlannedInstallation";
    static constexpr auto fields = std::make_tuple(
        field("plugin_id", &PlannedInstallation::plugin_id),
        field("plugin_name", &PlannedInstallation::plugin_name),
        field("format", &PlannedInstallation::format),
        field("action", &PlannedInstallation::action),
        field("destination_key", &PlannedInstallation::destination_key),
        field("source_url", &PlannedInstallation::source_url),
        field("requires_confirmation", &PlannedInstallation::requires_confirmation),
        field("reason", &PlannedInstallation::reason));
};

// These five keys occur again in SupportDiagnostics under the same names; a change to one table
// does not reach the other.
template <>
struct JsonRecord<MaintenanceStatus> {
    static constexpr std::string_view name = "MaintenanceStatus";
    static constexpr auto fields = std::make_tuple(
        field("staging_bytes", &MaintenanceStatus::staging_bytes),
        field("staging_files", &MaintenanceStatus::staging_files),
        field("backup_bytes", &MaintenanceStatus::backup_bytes),
        field("backup_transactions", &MaintenanceStatus::backup_transactions),
        field("interrupted_install", &MaintenanceStatus::interrupted_install));
};

// Serves the compact and the pretty writer alike, so a field added to the struct must be added
// here once to show up in both.
template <>
struct JsonRecord<SupportDiagnostics> {
    static constexpr std::string_view name = "SupportDiagnostics";
    static constexpr auto fields = std::make_tuple(
        field("generated_at", &SupportDiagnostics::generated_at),
        field("app_version", &SupportDiagnostics::app_version),
        field("inventory_count", &SupportDiagnostics::inventory_count),
        field("history_count", &SupportDiagnostics::history_count),
        field("completed_installs", &SupportDiagnostics::completed_installs),
        field("undone_installs", &SupportDiagnostics::undone_installs),
        field("staging_bytes", &SupportDiagnostics::staging_bytes),
        field("staging_files", &SupportDiagnostics::staging_files),
        field("backup_bytes", &SupportDiagnostics::backup_bytes),
        field("backup_transactions", &SupportDiagnostics::backup_transactions),
        field("interrupted_install", &SupportDiagnostics::interrupted_install),
        field("privacy", &SupportDiagnostics::privacy));
};

}  // namespace codec

// Compact list results of compare_collection, diagnose_inventory, plugin_folder_suggestions and
// plan_installations.
std::string serialize_collection_comparisons(const std::vector<CollectionComparison>& items);
std::string serialize_library_issues(const std::vector<LibraryIssue>& items);
std::string serialize_plugin_folder_suggestions(const std::vector<PluginFolderSuggestion>& items);
std::string serialize_planned_installations(const std::vector<PlannedInstallation>& items);

// Takes a single record, so the result is a JSON object where the functions above give arrays.
std::string serialize_maintenance_status(const MaintenanceStatus& status);
std::string serialize_support_diagnostics(const SupportDiagnostics& diagnostics);
// The exported support-diagnostics file.
std::string serialize_support_diagnostics_pretty(const SupportDiagnostics& diagnostics);

}  // namespace kb
