/*
 * Looks up a command's arguments in its JSON payload, checks their types and copies them out, or
 * fails with a sentence naming the command and key. The typed readers go through `required` or
 * `optional`, which deal with bytes payloads, absent keys and NUL characters before a type is
 * examined. Both return a pointer into the caller's payload, which the object only references, so
 * the payload must outlive it; the values the typed readers return are copies.
 */
#include "lib/command_args.hpp"

#include <string>
#include <vector>

#include "framework/call_text.hpp"
#include "framework/plugin_args.hpp"

namespace kb {

std::string CommandArgs::framed(std::string_view key, std::string_view detail) const {
    return framework::invalid_argument_sentence(command_, key, detail);
}

// Has three outcomes: an error, a null pointer as a successful "none", or a pointer to the value.
// Callers must test for the error before looking at the pointer.
Result<const nlohmann::json*> CommandArgs::optional(std::string_view key) const {
    if (bytes_payload_)
        return fail(framed(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
    // A payload such as an array or null has no keys, so an optional argument counts as absent
    // instead of failing.
    if (!payload_.is_object()) return nullptr;
    auto found = payload_.find(key);
    if (found == payload_.end() || found->is_null()) return nullptr;
    // Texts become paths, and a NUL would end such a path early, after its checks ("x.txt\0.json").
    // No argument of any command (paths, names, ids, digests, addresses) holds one, so the whole
    // value of every argument is searched, records and lists included.
    if (framework::holds_nul(*found)) return fail(framework::nul_argument_sentence(command_, key));
    return &*found;
}

Result<const nlohmann::json*> CommandArgs::required(std::string_view key) const {
    // Borrows the bytes rejection: with the flag set, `optional` fails at its first test, so its
    // null pointer can't come back from here.
    if (bytes_payload_) return optional(key);
    // A key holding JSON null counts as present. For {"a": null}, `text("a")` therefore fails with
    // the type sentence, not the missing-key one.
    const bool present = payload_.is_object() && payload_.contains(key);
    if (!present) return fail(framed(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    const nlohmann::json& value = payload_.find(key).value();
    if (framework::holds_nul(value)) return fail(framework::nul_argument_sentence(command_, key));
    return &value;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    if (!(*value)->is_string()) return fail(framed(key, invalid_type(**value, "a string")));
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    auto value = optional(key);
    if (!value) return fail(value.error());
    // `*value` is the pointer, so this tests for absence; `**value` below is the JSON itself.
    if (!*value) return std::optional<std::string>{};
    if (!(*value)->is_string()) return fail(framed(key, invalid_type(**value, "a string")));
    return std::optional<std::string>{(*value)->get<std::string>()};
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    // Nothing is converted: 1 and "true" are both rejected.
    if (!(*value)->is_boolean()) return fail(framed(key, invalid_type(**value, "a boolean")));
    return (*value)->get<bool>();
}

namespace {

// Errors leave here without the key, which this function doesn't know; the callers frame them. One
// bad element fails the whole list: ["a", 7] is rejected at 7 and "a" is discarded.
Result<std::vector<std::string>> read_text_list(const nlohmann::json& value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return fail(invalid_type(element, "a string"));
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

}  // namespace

Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    auto texts = read_text_list(**value);
    if (!texts) return fail(framed(key, texts.error()));
    return texts;
}

Result<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(std::string_view key) const {
    auto value = optional(key);
    if (!value) return fail(value.error());
    // Absent and empty stay distinct: a missing or null key gives no list, while [] gives a list
    // with no elements.
    if (!*value) return std::optional<std::vector<std::string>>{};
    auto texts = read_text_list(**value);
    if (!texts) return fail(framed(key, texts.error()));
    return std::optional<std::vector<std::string>>{std::move(*texts)};
}

}  // namespace kb
