#pragma once
// Per-user known folders. A folder that cannot be resolved fails with "unknown path".
#include <filesystem>

#include "platform/result.hpp"

namespace kb::known_folders {

// The roaming application-data folder (FOLDERID_RoamingAppData): $XDG_DATA_HOME or ~/.local/share.
Result<std::filesystem::path> roaming_app_data();
// The Documents folder (FOLDERID_Documents): $XDG_DOCUMENTS_DIR or ~/Documents.
Result<std::filesystem::path> documents();
// The folder of the current user's registry file: $XDG_CONFIG_HOME or ~/.config.
Result<std::filesystem::path> user_config();

}  // namespace kb::known_folders
