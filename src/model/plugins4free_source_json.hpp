#pragma once
// Decoding of the `source` argument of download_plugins4free_package.
#include <string_view>

#include "model/json_codec.hpp"
#include "model/plugins4free_source.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<Plugins4FreeDownloadSource> {
    static constexpr std::string_view name = "Plugins4FreeDownloadSource";
    static constexpr auto fields = std::make_tuple(
        field("type", &Plugins4FreeDownloadSource::type),
        field("pageUrl", &Plugins4FreeDownloadSource::pageUrl),
        field("pluginId", &Plugins4FreeDownloadSource::pluginId),
        field("fileName", &Plugins4FreeDownloadSource::fileName));
};

}  // namespace codec

// Takes the command's whole argument object; a failure is the framework's bad-argument sentence
// "invalid args `source` for command `download_plugins4free_package`: {}".
Result<Plugins4FreeDownloadSource> decode_plugins4free_source_argument(const nlohmann::json& arguments);

}  // namespace kb
