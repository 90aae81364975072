#pragma once
// Findings about the user's library: undetermined processor types, plug-ins the catalog does
// not know, incomplete bundles, plug-ins outside the connected folders, possible duplicates
// and files of recorded installations that are gone. Reads the disk, changes nothing.
#include <optional>
#include <string>
#include <vector>

#include "model/destination_profile.hpp"
#include "model/install_records.hpp"
#include "model/library_results.hpp"
#include "model/plugin_entry.hpp"

namespace kb::catalog {

// The per-entry issues first, then the possible duplicates, then the missing recorded files.
std::vector<LibraryIssue> diagnose_library_health(const std::vector<PluginEntry>& entries,
                                                  const std::vector<DestinationProfile>& profiles,
                                                  const std::vector<InstallationRecord>& history);

// The recorded file's path as text when nothing exists there.
std::optional<std::string> missing_recorded_file(const InstallationRecord& record, const std::string& relative_path);

// True when the profile path's components are a leading run of the entry path's components.
bool path_lies_under(const std::string& path, const std::string& folder);

}  // namespace kb::catalog
