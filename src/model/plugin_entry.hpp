#pragma once
// Inventory records: one plug-in found in a connected folder, and the read-only view of an
// inventory element that the release installation uses.
#include <cstdint>
#include <optional>
#include <string>

#include "model/plugin_format.hpp"

namespace kb {

struct PluginEntry {
    std::string path;  // path: must be valid UTF-8 to be written
    PluginFormat format = PluginFormat::Unknown;
    Architecture architecture = Architecture::Unknown;
    std::uint64_t file_size = 0;
    std::string sha256;
    std::string display_name;
    std::string status;  // "recognized", "duplicate", "unknown" or any text read back
    std::optional<std::string> catalog_id;
    std::optional<std::string> catalog_name;
    std::optional<std::string> match_method;  // "fingerprint" or "name-format"
    std::optional<std::string> installed_version;
    std::optional<std::string> release_id;
    std::optional<std::string> module_sha256;

    bool operator==(const PluginEntry&) const = default;
};

// One element of inventory.json seen through its path and catalog tie only.
struct Entry {
    std::string path;
    std::optional<std::string> catalog_id;

    bool operator==(const Entry&) const = default;
};

}  // namespace kb
