#pragma once
// Inspection of a ZIP package before it is unpacked: the safety limits, the safe entry paths,
// the role of every entry, the match of the reviewed file list (the recipe) and the status
// that says whether the package can be extracted and planned without further review.
// Only the archive's directory is read; no entry is decompressed.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_limits.hpp"
#include "model/archive_records.hpp"
#include "platform/result.hpp"

namespace kb::archive {

// Reads the archive at `path` (anywhere: staging is not required) and inspects it against
// the recipe paths; none and an empty list both mean no recipe.
Result<ArchiveInspection> inspect_zip_archive(const std::string& path,
                                              const std::optional<std::vector<std::string>>& recipe_paths);

// The archive keys of the recipe paths, or none when there is no recipe or any path is refused.
std::optional<std::set<std::string>> collect_entry_name_keys(const std::vector<std::string>& recipe_paths);

// A safe entry whose archive key is one of the recipe keys.
bool is_selected_safe_entry(const ArchiveEntry& entry, const std::optional<std::set<std::string>>& recipe_keys);

}  // namespace kb::archive
