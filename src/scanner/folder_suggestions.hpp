#pragma once
// One suggested plug-in folder per format, with a title and an explanation; texts only,
// nothing on disk is made or checked.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/library_results.hpp"
#include "platform/fs.hpp"

namespace kb::scanner {

// The base folder with the parts joined: a base written as a Windows path (a backslash, or a
// drive colon as second byte) loses its trailing separators and gets "\"-joined parts;
// any other base is joined by the platform's rule.
std::string join_path_parts(const fs::Path& base, std::initializer_list<std::string_view> parts);

// Always three rows: Vst2, Vst3, Clap.
std::vector<PluginFolderSuggestion> suggest_plugin_folders(const fs::Path& documents,
                                                           const std::optional<fs::Path>& program_files);

}  // namespace kb::scanner
