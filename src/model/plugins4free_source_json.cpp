/*
 * Picks the source argument out of a command's argument object and decodes it, wrapping a failure
 * in one sentence that names the argument and the command.
 */
#include "model/plugins4free_source_json.hpp"

#include "model/text_template.hpp"

namespace kb {

Result<Plugins4FreeDownloadSource> decode_plugins4free_source_argument(const nlohmann::json& arguments) {
    constexpr std::string_view command = "download_plugins4free_package";
    constexpr std::string_view key = "source";
    auto bad_argument = [&](std::string_view detail) {
        return fail(fill_template("invalid args `{}` for command `{}`: {}", {key, command, detail}));
    };
    // Keeps at() below from throwing. Arguments that are not an object are reported as a missing
    // key too.
    if (!arguments.is_object() || !arguments.contains(key)) {
        return bad_argument(fill_template("command {} missing required key {}", {command, key}));
    }
    auto source = codec::decode_value<Plugins4FreeDownloadSource>(arguments.at(key));
    if (!source) return bad_argument(source.error());
    return source;
}

}  // namespace kb
