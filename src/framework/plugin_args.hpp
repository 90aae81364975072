#pragma once
// Reading the arguments of the framework's own commands: each value's JSON type is checked
// before it is read.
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

Result<std::string> required_text(const nlohmann::json& args, std::string_view key);
// None when the key is missing or null; an error for another type.
Result<std::optional<std::string>> optional_text(const nlohmann::json& args, std::string_view key);
Result<std::uint64_t> required_number(const nlohmann::json& args, std::string_view key);
// False when the key is missing or null.
Result<bool> optional_flag(const nlohmann::json& args, std::string_view key);
Result<std::vector<std::string>> optional_texts(const nlohmann::json& args, std::string_view key);

}  // namespace kb::framework
