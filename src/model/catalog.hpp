#pragma once
// Catalog and collection input, sent by the web user interface as command arguments; read only.
#include <optional>
#include <string>
#include <vector>

#include "model/plugin_format.hpp"

namespace kb {

// Keys in this order: the hash comes first.
struct ReleaseFingerprint {
    std::string sha256;
    PluginFormat format = PluginFormat::Unknown;
    std::optional<Architecture> architecture;  // none: the release does not say

    bool operator==(const ReleaseFingerprint&) const = default;
};

struct CatalogRelease {
    std::string releaseId;
    std::string version;
    std::vector<ReleaseFingerprint> fingerprints;

    bool operator==(const CatalogRelease&) const = default;
};

struct CatalogPlugin {
    std::string id;
    std::string name;
    std::vector<PluginFormat> formats;
    std::vector<std::string> fingerprints;  // bare SHA-256 texts of any release
    std::vector<CatalogRelease> releases;
    std::vector<std::string> aliases;
    std::optional<std::string> official_source_url;
    std::optional<std::string> download_url;
    std::optional<std::string> install_support;  // "automatic", "guided", "link-only"

    bool operator==(const CatalogPlugin&) const = default;
};

// One plug-in of a curated collection; every value is plain text.
struct CollectionPluginInput {
    std::string plugin_id;
    std::vector<std::string> formats;
    std::vector<std::string> architectures;
    std::string visibility;
    std::string install_support;

    bool operator==(const CollectionPluginInput&) const = default;
};

}  // namespace kb
