#pragma once
// Results of the library and maintenance commands; written only, never read back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/plugin_format.hpp"

namespace kb {

struct CollectionComparison {
    std::string plugin_id;
    std::string status;  // "installed", "unavailable", "incompatible", "needs-folder", "missing"
    std::string reason;

    bool operator==(const CollectionComparison&) const = default;
};

struct LibraryIssue {
    std::string code;
    std::string severity;  // "notice" or "warning"
    std::string title;
    std::string detail;
    std::vector<std::string> paths;

    bool operator==(const LibraryIssue&) const = default;
};

struct PluginFolderSuggestion {
    std::string format;  // "Vst2", "Vst3" or "Clap" as plain text
    std::string path;
    std::string title;
    std::string description;

    bool operator==(const PluginFolderSuggestion&) const = default;
};

struct PlannedInstallation {
    std::string plugin_id;
    std::string plugin_name;
    PluginFormat format = PluginFormat::Unknown;
    std::string action;  // "automatic-copy", "manual-review" or "guided"
    std::string destination_key;
    std::optional<std::string> source_url;  // written as null when absent
    bool requires_confirmation = true;
    std::string reason;

    bool operator==(const PlannedInstallation&) const = default;
};

struct MaintenanceStatus {
    std::uint64_t staging_bytes = 0;
    std::uint64_t staging_files = 0;
    std::uint64_t backup_bytes = 0;
    std::uint64_t backup_transactions = 0;
    bool interrupted_install = false;

    bool operator==(const MaintenanceStatus&) const = default;
};

struct SupportDiagnostics {
    std::uint64_t generated_at = 0;  // seconds since 1970-01-01 UTC
    std::string app_version;
    std::uint64_t inventory_count = 0;
    std::uint64_t history_count = 0;
    std::uint64_t completed_installs = 0;
    std::uint64_t undone_installs = 0;
    std::uint64_t staging_bytes = 0;
    std::uint64_t staging_files = 0;
    std::uint64_t backup_bytes = 0;
    std::uint64_t backup_transactions = 0;
    bool interrupted_install = false;
    std::string privacy;

    bool operator==(const SupportDiagnostics&) const = default;
};

}  // namespace kb
