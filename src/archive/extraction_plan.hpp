#pragma once
// The extraction plan: a preview of the entries an inspected archive would put into staging
// for a destination, each with the reason a person reads before approving it. Writes nothing.
#include <set>
#include <string>
#include <vector>

#include "model/archive_records.hpp"

namespace kb::archive {

// Nothing for an archive with unsafe paths, or without selected paths and exactly one
// primary candidate; else the plannable entries in the inspection's order.
std::vector<ArchivePlanItem> plan_archive_extraction(const ArchiveInspection& inspection,
                                                     const std::string& destination_key);

// A safe entry that is no documentation or resource and, when keys are selected, one of them.
bool is_plannable_archive_entry(const ArchiveEntry& entry, const std::set<std::string>& selected_keys);

// Plan keys: every `\` turned into `/` and ASCII letters lower-cased, nothing else.
std::set<std::string> collect_archive_path_keys(const std::vector<std::string>& paths);

ArchivePlanItem archive_plan_item_for_entry(const ArchiveEntry& entry, const std::string& destination_key);

}  // namespace kb::archive
