#pragma once
// Turns a plug-in folder into the list of VST2, VST3 and CLAP plug-ins found below it, each
// identified with its format, processor architecture, digests, size and display name.
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "model/plugin_entry.hpp"
#include "platform/fs.hpp"

namespace kb::scanner {

// The scanned path is missing or is not a folder.
struct NotADirectory {
    std::string path;
};

using ScanError = std::variant<NotADirectory, IoError>;

// "scan path is not a directory: {}" or "scan failed: {}".
std::string describe_scan_error(const ScanError& error);

// Every plug-in below the folder, sorted by path components; any io error ends the scan.
std::expected<std::vector<PluginEntry>, ScanError> scan_plugin_folder(const std::string& path);

// Appends one entry per plug-in below the folder, in listing order, depth first.
IoResult<void> walk_plugin_folder(const fs::Path& folder, std::vector<PluginEntry>& entries);

// Identifies one plug-in file or bundle folder found with the given format.
IoResult<PluginEntry> identify_plugin(const fs::Path& path, PluginFormat format);

// The architecture the plug-in's path and bundle folders hint at.
Architecture architecture_from_hints(const fs::Path& path);

// The folder inside a bundle that holds the modules of an architecture ("x86_64-win"...),
// empty for Unknown.
std::string_view architecture_folder_name(Architecture architecture);

}  // namespace kb::scanner
