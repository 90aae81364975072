#include "framework/plugin_args.hpp"

namespace kb::framework {
namespace {

const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

std::string missing(std::string_view key) { return "missing required key " + std::string(key); }
std::string wrong(std::string_view key, const char* expected) {
    return "invalid value for key " + std::string(key) + ": expected " + expected;
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> required_text(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = find(args, key);
    if (!value) return fail(missing(key));
    if (!value->is_string()) return fail(wrong(key, "a string"));
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = find(args, key);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return fail(wrong(key, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::uint64_t> required_number(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = find(args, key);
    if (!value) return fail(missing(key));
    if (!value->is_number_unsigned()) return fail(wrong(key, "an unsigned integer"));
    return value->get<std::uint64_t>();
}

Result<bool> optional_flag(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = find(args, key);
    if (!value) return false;
    if (!value->is_boolean()) return fail(wrong(key, "a boolean"));
    return value->get<bool>();
}

Result<std::vector<std::string>> optional_texts(const nlohmann::json& args, std::string_view key) {
    std::vector<std::string> out;
    const nlohmann::json* value = find(args, key);
    if (!value) return out;
    if (!value->is_array()) return fail(wrong(key, "a sequence of strings"));
    for (const auto& item : *value) {
        if (!item.is_string()) return fail(wrong(key, "a sequence of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace kb::framework
