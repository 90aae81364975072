#pragma once
// Decoding of one command's arguments: each read names its key, and every failure comes back
// already framed as "invalid args `{key}` for command `{command}`: {detail}".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_codec.hpp"
#include "platform/result.hpp"

namespace kb {

class CommandArgs {
public:
    CommandArgs(std::string_view command, const nlohmann::json& payload, bool bytes_payload = false)
        : command_(command), payload_(payload), bytes_payload_(bytes_payload) {}

    // A JSON string; missing or null is rejected.
    Result<std::string> text(std::string_view key) const;
    // A JSON string; missing or null means none.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    // An array of strings; missing or null is rejected.
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    // An array of strings; missing or null means none.
    Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;

    // A record of the data model, or a list of them, read by the record's own argument rules.
    template <class T>
    Result<T> record(std::string_view key) const;
    template <class T>
    Result<std::vector<T>> record_list(std::string_view key) const;

private:
    // The value of a required key, or the framed rejection of a missing one.
    Result<const nlohmann::json*> required(std::string_view key) const;
    // The value of an optional key; null when it is absent or JSON null.
    Result<const nlohmann::json*> optional(std::string_view key) const;
    std::string framed(std::string_view key, std::string_view detail) const;

    std::string_view command_;
    const nlohmann::json& payload_;
    bool bytes_payload_;
};

template <class T>
Result<T> CommandArgs::record(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    auto decoded = decode_record_argument<T>(**value);
    if (!decoded) return fail(framed(key, decoded.error()));
    return decoded;
}

template <class T>
Result<std::vector<T>> CommandArgs::record_list(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    auto decoded = decode_record_list_argument<T>(**value);
    if (!decoded) return fail(framed(key, decoded.error()));
    return decoded;
}

}  // namespace kb
