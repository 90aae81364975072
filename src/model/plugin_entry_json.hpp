#pragma once
// JSON of inventory records: inventory.json (pretty), command results (compact), the `entries`
// argument, and the path-and-catalog view of inventory.json.
#include <string>
#include <string_view>
#include <vector>

#include "model/json_codec.hpp"
#include "model/plugin_entry.hpp"
#include "model/plugin_format_json.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<PluginEntry> {
    static constexpr std::string_view name = "PluginEntry";
    static constexpr auto fields = std::make_tuple(
        field<PathCodec>("path", &PluginEntry::path),
        field("format", &PluginEntry::format),
        field("architecture", &PluginEntry::architecture),
        field("file_size", &PluginEntry::file_size),
        field("sha256", &PluginEntry::sha256),
        field("display_name", &PluginEntry::display_name),
        field("status", &PluginEntry::status),
        field("catalog_id", &PluginEntry::catalog_id, left_off),
        field("catalog_name", &PluginEntry::catalog_name, left_off),
        field("match_method", &PluginEntry::match_method, left_off),
        field("installed_version", &PluginEntry::installed_version, left_off),
        field("release_id", &PluginEntry::release_id, left_off),
        field("module_sha256", &PluginEntry::module_sha256, left_off));
};

template <>
struct JsonRecord<Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr auto fields = std::make_tuple(
        field<PathCodec>("path", &Entry::path),
        field("catalog_id", &Entry::catalog_id));
};

}  // namespace codec

// The bytes of inventory.json as a list of entries.
std::expected<std::vector<PluginEntry>, JsonError> parse_inventory(std::string_view bytes);

// The bytes of inventory.json seen as paths and catalog ties.
std::expected<std::vector<Entry>, JsonError> deserialize_inventory_refs(std::string_view bytes);

// The parsed `entries` argument of match_catalog, persist_inventory and diagnose_inventory.
Result<std::vector<PluginEntry>> decode_plugin_entries_argument(const nlohmann::json& value);

// Writers fail only with "path contains invalid UTF-8 characters".
Result<std::string> serialize_plugin_entry(const PluginEntry& entry);
Result<std::string> serialize_plugin_entry_pretty(const PluginEntry& entry);
// A list result of scan_folder, load_inventory and match_catalog.
Result<std::string> serialize_plugin_entries(const std::vector<PluginEntry>& entries);
// The content of inventory.json.
Result<std::string> serialize_inventory_pretty(const std::vector<PluginEntry>& entries);

}  // namespace kb
