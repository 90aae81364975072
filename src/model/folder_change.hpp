#pragma once
// Folder-change records: the preview's plan, the saved plan, the journal and the result.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/destination_profile.hpp"

namespace kb {

struct FolderChangePlugin {
    std::string plugin_id;
    std::string name;
    std::uint64_t file_count = 0;

    bool operator==(const FolderChangePlugin&) const = default;
};

struct FolderChangePlan {
    std::string plan_id;  // 32 lower-case hexadecimal characters
    std::string profile_id;
    std::string source_path;
    std::string destination_path;
    std::string format;
    std::vector<FolderChangePlugin> plugins;
    std::vector<std::string> needs_backup_plugins;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t retained_file_count = 0;
    bool can_move = false;
    std::vector<std::string> blockers;
    std::vector<std::string> warnings;

    bool operator==(const FolderChangePlan&) const = default;
};

struct MoveFile {
    std::string relative;  // "/" between components
    std::uint64_t size = 0;
    std::string sha256;

    bool operator==(const MoveFile&) const = default;
};

struct SavedPlan {
    FolderChangePlan summary;
    std::uint64_t created_at = 0;
    State old;
    std::vector<MoveFile> files;
    std::vector<std::string> transactions;
    std::vector<std::string> source_files;
    // Transaction id to restore pin; std::map keeps the keys in byte order as written.
    std::map<std::string, std::string> receipt_pins;

    bool operator==(const SavedPlan&) const = default;
};

struct Journal {
    std::string phase;  // "copying", "metadata" or "committed"
    SavedPlan plan;
    State new_state;  // JSON key "new"
    std::vector<std::string> created;
    bool move_managed = false;
    std::optional<std::string> temporary_directory;
    std::vector<std::string> intended;

    bool operator==(const Journal&) const = default;
};

struct FolderChangeResult {
    std::vector<DestinationProfile> profiles;
    std::uint64_t moved_files = 0;
    std::uint64_t retained_source_files = 0;
    bool source_retained = false;
    std::vector<std::string> warnings;

    bool operator==(const FolderChangeResult&) const = default;
};

}  // namespace kb
