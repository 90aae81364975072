/*
 * Ties the catalog and collection structs to their JSON keys and declares the readers of the two
 * arguments. The records nest: a plug-in holds releases and a release holds fingerprints, so
 * decoding a catalog goes through three of them. The collection record stands apart and is built
 * from plain text only.
 */
#pragma once
// Readers of the catalog and collection input that the web user interface sends as arguments.
#include <string_view>
#include <vector>

#include "model/catalog.hpp"
#include "model/json_codec.hpp"
#include "model/plugin_format_json.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<ReleaseFingerprint> {
    static constexpr std::string_view name = "ReleaseFingerprint";
    // The format goes through the enum's own JSON support from plugin_format_json.hpp; the hash is
    // plain text.
    static constexpr auto fields = std::make_tuple(
        field("sha256", &ReleaseFingerprint::sha256),
        field("format", &ReleaseFingerprint::format),
        field("architecture", &ReleaseFingerprint::architecture, left_off));
};

template <>
struct JsonRecord<CatalogRelease> {
    static constexpr std::string_view name = "CatalogRelease";
    // "releaseId" is in camel case, unlike keys such as "install_support"; the spelling must match
    // what the page sends.
    static constexpr auto fields = std::make_tuple(
        field("releaseId", &CatalogRelease::releaseId),
        field("version", &CatalogRelease::version),
        field("fingerprints", &CatalogRelease::fingerprints, left_off));
};

template <>
struct JsonRecord<CatalogPlugin> {
    static constexpr std::string_view name = "CatalogPlugin";
    // The left_off mark belongs to the key, not to its type: formats and fingerprints are both
    // lists, but only fingerprints carries it. Here "fingerprints" holds bare texts, while the
    // same key in a release holds records.
    static constexpr auto fields = std::make_tuple(
        field("id", &CatalogPlugin::id),
        field("name", &CatalogPlugin::name),
        field("formats", &CatalogPlugin::formats),
        field("fingerprints", &CatalogPlugin::fingerprints, left_off),
        field("releases", &CatalogPlugin::releases, left_off),
        field("aliases", &CatalogPlugin::aliases, left_off),
        field("official_source_url", &CatalogPlugin::official_source_url, left_off),
        field("download_url", &CatalogPlugin::download_url, left_off),
        field("install_support", &CatalogPlugin::install_support, left_off));
};

template <>
struct JsonRecord<CollectionPluginInput> {
    static constexpr std::string_view name = "CollectionPluginInput";
    // No key is marked left_off here. The formats are strings, not PluginFormat values as in
    // CatalogPlugin, so unfamiliar names are kept as sent.
    static constexpr auto fields = std::make_tuple(
        field("plugin_id", &CollectionPluginInput::plugin_id),
        field("formats", &CollectionPluginInput::formats),
        field("architectures", &CollectionPluginInput::architectures),
        field("visibility", &CollectionPluginInput::visibility),
        field("install_support", &CollectionPluginInput::install_support));
};

}  // namespace codec

// The `catalog` argument of match_catalog and plan_installations.
Result<std::vector<CatalogPlugin>> decode_catalog_plugins_argument(const nlohmann::json& value);

// The `plugins` argument of compare_collection.
Result<std::vector<CollectionPluginInput>> decode_collection_plugins_argument(const nlohmann::json& value);

}  // namespace kb
