#include "lib/command_codec.hpp"

#include <charconv>
#include <string>

namespace kb {

namespace {

using Json = nlohmann::json;

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A floating-point number as the reader prints it: shortest round-trip digits in plain
// notation, with ".0" when it has no fraction.
std::string float_text(double value) {
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    return out + "\"";
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
        case Json::value_t::string: return "string " + quoted(value.get<std::string>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "bytes";
    }
}

}  // namespace

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

Result<std::string> write_compact(const std::string& text) { return dump(Json(text)); }
Result<std::string> write_compact(bool value) { return std::string(value ? "true" : "false"); }
Result<std::string> write_compact(std::uint64_t value) { return std::to_string(value); }
Result<std::string> write_compact(const std::vector<bool>& values) { return dump(Json(values)); }
Result<std::string> write_compact(const std::vector<std::string>& texts) { return dump(Json(texts)); }
Result<std::string> write_compact(const std::map<std::string, std::vector<std::string>>& lists) {
    return dump(Json(lists));
}
Result<std::string> write_compact(const CompactJson& json) { return json.text; }

}  // namespace kb
