/*
 * Reads and writes inventory records through the shared codec, from raw bytes or from an already
 * parsed JSON value. The writers return a Result because the path field uses PathCodec, which
 * refuses text that is not valid UTF-8.
 */
#include "model/plugin_entry_json.hpp"

namespace kb {

std::expected<std::vector<PluginEntry>, JsonError> parse_inventory(std::string_view bytes) {
    return codec::read_document<std::vector<PluginEntry>>(bytes);
}

// Takes the same bytes as parse_inventory but fills just path and catalog_id.
std::expected<std::vector<Entry>, JsonError> deserialize_inventory_refs(std::string_view bytes) {
    return codec::read_document<std::vector<Entry>>(bytes);
}

Result<std::vector<PluginEntry>> decode_plugin_entries_argument(const nlohmann::json& value) {
    return codec::decode_value<std::vector<PluginEntry>>(value);
}

Result<std::string> serialize_plugin_entry(const PluginEntry& entry) { return codec::write_compact(entry); }

Result<std::string> serialize_plugin_entry_pretty(const PluginEntry& entry) { return codec::write_pretty(entry); }

Result<std::string> serialize_plugin_entries(const std::vector<PluginEntry>& entries) {
    return codec::write_compact(entries);
}

Result<std::string> serialize_inventory_pretty(const std::vector<PluginEntry>& entries) {
    return codec::write_pretty(entries);
}

}  // namespace kb
