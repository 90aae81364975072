#pragma once
// Reading the arguments of the framework's own commands (the page's calls to the plug-ins, and
// a second start's message): each value's JSON type is checked before it is read, and a value
// holding a NUL anywhere is refused as the command dispatcher refuses one, before anything is
// opened or started: the system calls these texts reach would end them at the NUL, after the
// checks saw the whole text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace kb::framework {

// Compact JSON text; text that is not UTF-8 is written with replacement characters.
std::string json_text(const nlohmann::json& value);

// Whether any text in the value, however deep in records and lists, holds a NUL.
bool holds_nul(const nlohmann::json& value);

// The dispatcher's refusal of a NUL in the argument `key` of `command`.
std::string nul_argument_sentence(std::string_view command, std::string_view key);

class PluginArgs {
public:
    // `args` must outlive the reader.
    PluginArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    // The value of `key` with no NUL anywhere in it; none when the key is missing or null.
    Result<const nlohmann::json*> value(std::string_view key) const;
    Result<std::string> text(std::string_view key) const;
    // None when the key is missing or null; an error for another type.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::uint64_t> number(std::string_view key) const;
    // False when the key is missing or null.
    Result<bool> flag(std::string_view key) const;
    // Empty when the key is missing or null.
    Result<std::vector<std::string>> texts(std::string_view key) const;

private:
    std::string_view command_;
    const nlohmann::json& args_;
};

}  // namespace kb::framework
