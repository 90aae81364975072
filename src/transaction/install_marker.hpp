#pragma once
// `install-in-progress.json`: stands in the app-data folder while an install transaction may
// have half-changed a plug-in folder or the records. Only its existence is ever looked at.
#include <string_view>
#include <vector>

#include "model/install_records.hpp"
#include "model/library_results.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

inline constexpr const char* kInstallMarkerFileName = "install-in-progress.json";

Status write_install_in_progress_marker(const fs::Path& app_data, std::string_view destination_root);
Status clear_install_in_progress_marker(const fs::Path& app_data);

// Staging and transaction-backup sizes and whether an install was interrupted. Cannot fail once
// the app-data folder is known: unreadable items count as nothing.
MaintenanceStatus measure_install_storage(const fs::Path& app_data, const std::vector<InstallationRecord>& records);

}  // namespace kb
