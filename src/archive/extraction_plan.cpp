/*
 * Turns an inspection into a list of proposed extractions without touching any file.
 * plan_archive_extraction first decides whether a plan is possible, then folds the selected paths
 * into keys and filters the entries by them. The destination key is copied unchanged into every
 * item.
 */
#include "archive/extraction_plan.hpp"

namespace kb::archive {

namespace {

// Selected paths and entry paths must both go through here to match: `Lib\A.DLL` and `lib/a.dll`
// meet at one key, while `./lib/a.dll` keeps its own.
std::string plan_key(const std::string& path) {
    std::string key = path;
    for (char& c : key) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

}  // namespace

std::set<std::string> collect_archive_path_keys(const std::vector<std::string>& paths) {
    std::set<std::string> keys;
    for (const auto& path : paths) keys.insert(plan_key(path));
    return keys;
}

bool is_plannable_archive_entry(const ArchiveEntry& entry, const std::set<std::string>& selected_keys) {
    return entry.safe && entry.role != "documentation-or-resource" &&
           (selected_keys.empty() || selected_keys.contains(plan_key(entry.archive_path)));
}

ArchivePlanItem archive_plan_item_for_entry(const ArchiveEntry& entry, const std::string& destination_key) {
    ArchivePlanItem item;
    item.archive_path = entry.archive_path;
    item.role = entry.role;
    item.action = "extract-to-staging";
    item.destination_key = destination_key;
    item.requires_confirmation = true;
    item.reason = entry.role == "companion-content"
                      ? "Preserve this companion path beside the primary plugin before any copy is approved."
                      : "Extract only after review; the final copy remains a separate confirmed operation.";
    return item;
}

std::vector<ArchivePlanItem> plan_archive_extraction(const ArchiveInspection& inspection,
                                                     const std::string& destination_key) {
    std::vector<ArchivePlanItem> plan;
    if (inspection.status == "unsafe-paths") return plan;
    // With no selection, a single primary candidate makes the choice clear. The empty key set then
    // lets in every plannable entry, companions included, not just that candidate.
    if (inspection.selected_paths.empty() && inspection.primary_candidates.size() != 1) return plan;
    std::set<std::string> selected_keys = collect_archive_path_keys(inspection.selected_paths);
    for (const auto& entry : inspection.entries)
        if (is_plannable_archive_entry(entry, selected_keys)) plan.push_back(archive_plan_item_for_entry(entry, destination_key));
    return plan;
}

}  // namespace kb::archive
