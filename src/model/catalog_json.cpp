/*
 * Turns arguments that are already parsed JSON into typed lists, handing back the codec's Result,
 * error included.
 */
#include "model/catalog_json.hpp"

namespace kb {

Result<std::vector<CatalogPlugin>> decode_catalog_plugins_argument(const nlohmann::json& value) {
    return codec::decode_value<std::vector<CatalogPlugin>>(value);
}

Result<std::vector<CollectionPluginInput>> decode_collection_plugins_argument(const nlohmann::json& value) {
    return codec::decode_value<std::vector<CollectionPluginInput>>(value);
}

}  // namespace kb
