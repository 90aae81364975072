#pragma once
// GAP: stand-ins for services of other modules that have not landed on this branch yet:
// the installation-history reader and writer, the record codec's history parser, the safe
// ZIP entry path rule and the plug-in location resolver. Each keeps the contract its owner
// publishes; this file goes away when the owners' modules are merged.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_reader.hpp"
#include "model/install_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

Result<std::vector<InstallationRecord>> parse_install_history(std::string_view bytes);
Result<std::vector<InstallationRecord>> read_install_history_file(const fs::Path& path);
Status save_install_history(const fs::Path& path, const std::vector<InstallationRecord>& records);
std::optional<std::string> safe_zip_entry_path(const archive::ZipEntry& entry);
Result<fs::Path> resolve_plugin_location(const fs::Path& path);

}  // namespace kb
