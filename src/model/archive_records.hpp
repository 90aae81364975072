/*
 * Plain value types with no behaviour beyond comparison, filled by the archive steps and turned
 * into JSON through the records in archive_records_json.hpp. Those records point at the members by
 * name, so renaming or removing one means changing its field there too.
 */
#pragma once
// Results of inspecting, planning and extracting a staged ZIP package; written only.
#include <cstdint>
#include <string>
#include <vector>

namespace kb {

// An entry counts as not safe until something sets the flag.
struct ArchiveEntry {
    std::string archive_path;
    std::uint64_t size = 0;
    bool is_directory = false;
    std::string role;  // "installer", "primary-plugin", "companion-content", "directory",
                       // "documentation-or-resource"
    bool safe = false;

    bool operator==(const ArchiveEntry&) const = default;
};

// The path lists hold their own copies of text, not references into entries, so changing an entry
// does not update them.
struct ArchiveInspection {
    std::string archive_path;
    std::vector<ArchiveEntry> entries;
    std::vector<std::string> primary_candidates;
    std::vector<std::string> companion_candidates;
    std::vector<std::string> installer_candidates;
    std::vector<std::string> unsafe_paths;
    std::vector<std::string> selected_paths;
    std::uint64_t total_uncompressed_size = 0;
    std::string status;  // "unsafe-paths", "needs-review" or "ready-for-plan"

    // Lists compare in order: the same paths in another order are unequal.
    bool operator==(const ArchiveInspection&) const = default;
};

struct ArchiveExtraction {
    std::string archive_path;
    std::string extraction_root;
    std::vector<std::string> files;
    std::uint64_t total_uncompressed_size = 0;

    bool operator==(const ArchiveExtraction&) const = default;
};

struct ArchivePlanItem {
    std::string archive_path;
    std::string role;
    std::string action;  // "extract-to-staging"
    std::string destination_key;
    // Starts as true, so an item asks for confirmation unless it is cleared on purpose.
    bool requires_confirmation = true;
    std::string reason;

    bool operator==(const ArchivePlanItem&) const = default;
};

}  // namespace kb
