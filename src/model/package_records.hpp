#pragma once
// Records that follow a reviewed package from staging into the plug-in folder and the backups.
#include <cstdint>
#include <string>
#include <vector>

namespace kb {

struct StagedPackage {
    std::string source_url;
    std::string staged_path;
    std::string file_name;
    std::uint64_t size = 0;
    std::string sha256;

    bool operator==(const StagedPackage&) const = default;
};

// The release-identity digest an install transaction was made from.
struct SourceReceipt {
    std::string transaction_id;
    std::string plugin_id;
    std::string source_digest;

    bool operator==(const SourceReceipt&) const = default;
};

// Content of a package-backup folder's catalog.json.
struct BackupOwner {
    std::string plugin_id;
    std::string name;

    bool operator==(const BackupOwner&) const = default;
};

struct PackageBackupSummary {
    std::string plugin_id;
    std::string name;
    std::vector<std::string> pins;  // ascending SHA-256 texts

    bool operator==(const PackageBackupSummary&) const = default;
};

}  // namespace kb
