/*
 * Reads single arguments out of a command's JSON and turns them into typed values or error
 * sentences. Every typed reader starts from PluginArgs::value, which looks up the key and refuses
 * NULs, and then applies its own rule for an absent key and its own type check. The readers share
 * no state beyond the command name and the referenced JSON, so they can be called in any order.
 */
#include "framework/plugin_args.hpp"

#include "framework/call_text.hpp"

namespace kb::framework {
namespace {

std::string missing(std::string_view key) { return "missing required key " + std::string(key); }
std::string wrong(std::string_view key, const char* expected) {
    return "invalid value for key " + std::string(key) + ": expected " + expected;
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
    // The replace handler matters: the default strict one throws on bytes that are not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Walks the value with its own stack instead of recursion, so deep nesting uses heap memory and
// not the call stack.
bool holds_nul(const nlohmann::json& value) {
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* next = pending.back();
        pending.pop_back();
        if (next->is_string()) {
            if (next->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
        } else if (next->is_structured()) {
            for (const auto& element : *next) pending.push_back(&element);
        }
    }
    return false;
}

std::string nul_argument_sentence(std::string_view command, std::string_view key) {
    return invalid_argument_sentence(
        command, key, "invalid value: a text holding a NUL character, expected a text without NUL characters");
}

// Has three outcomes, so callers test the Result first and the pointer second: an error for a NUL,
// nullptr for an absent key, or a pointer into the caller's JSON, which is valid only while that
// JSON lives unchanged. Arguments that are not an object count as having no keys.
Result<const nlohmann::json*> PluginArgs::value(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    if (holds_nul(*it)) return fail(nul_argument_sentence(command_, key));
    return &*it;
}

Result<std::string> PluginArgs::text(std::string_view key) const {
    auto value = this->value(key);
    if (!value) return fail(value.error());
    if (!*value) return fail(missing(key));
    if (!(*value)->is_string()) return fail(wrong(key, "a string"));
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> PluginArgs::optional_text(std::string_view key) const {
    auto value = this->value(key);
    if (!value) return fail(value.error());
    if (!*value) return std::optional<std::string>();
    if (!(*value)->is_string()) return fail(wrong(key, "a string"));
    return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::uint64_t> PluginArgs::number(std::string_view key) const {
    auto value = this->value(key);
    if (!value) return fail(value.error());
    if (!*value) return fail(missing(key));
    // No conversion takes place: a parsed 5 passes, while -1, 5.0 and "5" are refused.
    if (!(*value)->is_number_unsigned()) return fail(wrong(key, "an unsigned integer"));
    return (*value)->get<std::uint64_t>();
}

Result<bool> PluginArgs::flag(std::string_view key) const {
    auto value = this->value(key);
    if (!value) return fail(value.error());
    if (!*value) return false;
    if (!(*value)->is_boolean()) return fail(wrong(key, "a boolean"));
    return (*value)->get<bool>();
}

Result<std::vector<std::string>> PluginArgs::texts(std::string_view key) const {
    std::vector<std::string> out;
    auto value = this->value(key);
    if (!value) return fail(value.error());
    if (!*value) return out;
    if (!(*value)->is_array()) return fail(wrong(key, "a sequence of strings"));
    for (const auto& item : **value) {
        // One wrong element fails the whole list: ["zip", 7] gives the error, not a list holding
        // "zip".
        if (!item.is_string()) return fail(wrong(key, "a sequence of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace kb::framework
