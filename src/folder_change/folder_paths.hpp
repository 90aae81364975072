#pragma once
// Path rules every step of a folder change shares: the comparison key, "lies within", the
// component guard, recorded relative paths, the checks on a chosen plug-in folder, the
// listing of a folder and the removal of folders a move emptied. Keeps no state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json_reader.hpp"
#include "platform/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace kb::folder_change {

inline constexpr std::size_t kFolderListingLimit = 100000;

// "Folder change could not finish: {detail}. The original files are retained until verified
// copies are ready."
std::string folder_change_failure(std::string_view detail);
std::string describe_folder_change_io_error(const IoError& error);
std::string describe_folder_change_json_error(const JsonError& error);

// The comparison key of a path's text: `\` as `/`, one leading `//?/` and every trailing `/`
// dropped, then where names ignore case the file system's own key (fs::name_key), elsewhere
// the full Unicode lower-case mapping (final sigma included).
std::string folder_path_key(std::string_view path_text);
std::string folder_path_key(const fs::Path& path);
inline std::string folder_path_key(const std::string& path_text) { return folder_path_key(std::string_view(path_text)); }
inline std::string folder_path_key(const char* path_text) { return folder_path_key(std::string_view(path_text)); }

// The path below `root` (the empty path when both are the same folder), or none.
std::optional<fs::Path> relative_path_within(const fs::Path& root, const fs::Path& path);

// Refuses `.` and `..` components and a link anywhere along the path; missing parts pass.
Status check_folder_path_components(const fs::Path& path);

// A recorded relative file path as a relative path with `/` separators, or the refusal.
Result<std::string> normalize_record_relative_path(std::string_view recorded);

// The chosen folder's canonical path, or why it cannot be a plug-in folder.
Result<fs::Path> validate_plugin_folder_choice(const fs::Path& chosen, const fs::Path& app_data);
// The same for a folder named by text, such as a plan's or a record's.
Result<fs::Path> validate_plugin_folder_text(std::string_view chosen, const fs::Path& app_data);
// The path a plan, journal or record names; text that names no path fails as the change's I/O failures do.
Result<fs::Path> recorded_folder_path(std::string_view text);

// Every regular file below `root` as texts relative to it with `/`, sorted by bytes.
Result<std::vector<std::string>> list_folder_files(const fs::Path& root);

// Removes the folders above a deleted file that became empty, up to but not including `root`;
// a folder on the way that is already gone is passed over.
void remove_empty_parent_folders(const fs::Path& file, const fs::Path& root);

// `root` joined with a normalised relative text (its `/` pieces as components).
fs::Path join_relative(const fs::Path& root, std::string_view relative_text);

}  // namespace kb::folder_change
