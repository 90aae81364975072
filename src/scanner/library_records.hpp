#pragma once
// The library's two record files in the app-data folder: destinations.json (the user's plug-in
// folders) and inventory.json (the last saved scan). Callers that write hold the plug-in
// mutation lock; reading takes none, since every save replaces a file in one rename.
#include <string>
#include <vector>

#include "model/destination_profile.hpp"
#include "model/plugin_entry.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::scanner {

inline constexpr const char* kDestinationsFileName = "destinations.json";
inline constexpr const char* kInventoryFileName = "inventory.json";

fs::Path destination_profiles_path(const fs::Path& app_data);
fs::Path inventory_path(const fs::Path& app_data);

// The stored profiles; a missing file is an empty list. Reading does not validate.
Result<std::vector<DestinationProfile>> read_destination_profiles(const fs::Path& app_data);

// The checks a saved list passes, profile by profile; the first offence is the sentence.
Status validate_destination_profiles(const std::vector<DestinationProfile>& profiles);

// Validates the list, then replaces destinations.json with it; nothing is written when a
// check fails.
Status write_destination_profiles(const fs::Path& app_data, const std::vector<DestinationProfile>& profiles);

// The stored entries as saved; a missing file is an empty list.
Result<std::vector<PluginEntry>> read_inventory(const fs::Path& app_data);

// Replaces inventory.json with the entries, unchanged and in their order.
Status write_inventory(const fs::Path& app_data, const std::vector<PluginEntry>& entries);

}  // namespace kb::scanner
