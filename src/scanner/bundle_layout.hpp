#pragma once
// Looking inside plug-in bundles: sizes, named entries and the module files of one architecture.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace kb::scanner {

// Total of the sizes the listings report below the folder; links count as themselves.
IoResult<std::uint64_t> folder_size(const fs::Path& folder);

// True when a file or folder whose name equals `wanted` (ASCII case-insensitively) lies
// anywhere below the folder. Links to folders are followed, each folder at most once.
// Never fails: what cannot be listed is a miss.
bool folder_contains_named_entry(const fs::Path& folder, std::string_view wanted);

// Appends the module files (extension `module_extension`) found inside architecture folders
// named `architecture_folder` at any depth below `folder`. An "arm64-win" search also takes
// "arm64ec-win" folders. Links are skipped.
IoResult<void> collect_bundle_modules(const fs::Path& folder, std::string_view module_extension,
                                      std::string_view architecture_folder, bool inside_architecture_folder,
                                      std::vector<fs::Path>& modules);

}  // namespace kb::scanner
