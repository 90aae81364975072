/*
 * Supplies the non-template part of the command codec: the wording for a wrongly typed argument,
 * and compact JSON for three result shapes that bypass the generic writer template.
 */
#include "lib/command_codec.hpp"

namespace kb {

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return codec::invalid_type(codec::describe_value(found), expected);
}

// {true, false} gives [true,false] and an empty list gives []; the comma goes before each element
// but the first.
Result<std::string> write_result(const std::vector<bool>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::string(values[i] ? "true" : "false");
    return text + "]";
}

Result<std::string> write_result(const std::map<std::string, std::vector<std::string>>& lists) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, values] : lists) {
        auto key_text = codec::write_compact(key);
        auto values_text = codec::write_compact(values);
        // When both fail, the key's error is the one returned.
        if (!key_text) return key_text;
        if (!values_text) return values_text;
        text += (first ? "" : ",") + *key_text + ":" + *values_text;
        first = false;
    }
    return text + "}";
}

Result<std::string> write_result(const CompactJson& json) { return json.text; }

}  // namespace kb
