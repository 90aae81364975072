#pragma once
// The current user's registry keys (HKEY_CURRENT_USER), kept as typed values in a file of
// this layer's own: <user config>/kestrelbloom/registry.json, rewritten atomically.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace kb::registry {

enum class ValueType { String, Dword };

struct Value {
    ValueType type = ValueType::String;
    std::string string;       // for String
    std::uint32_t dword = 0;  // for Dword
};

// The file that holds the current user's keys; resolved at every call.
IoResult<std::filesystem::path> store_path();

// Reads a value; none when the key or the value is absent. Key paths use "\" like Windows
// ("Software\\Classes\\kestrelbloom"); the empty value name is the key's default value.
IoResult<std::optional<Value>> get_value(std::string_view key, std::string_view name);

IoResult<void> set_value(std::string_view key, std::string_view name, const Value& value);

inline IoResult<void> set_string(std::string_view key, std::string_view name, std::string_view text) {
    return set_value(key, name, Value{ValueType::String, std::string(text), 0});
}

}  // namespace kb::registry
