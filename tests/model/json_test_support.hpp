#pragma once
// Small helpers for the JSON tests of the data model.
#include <expected>
#include <string>

#include "model/json_reader.hpp"

namespace kb::test {

// The failure text of a read, or "<ok>" when it succeeded.
template <class T>
std::string error_text(const std::expected<T, JsonError>& result) {
    return result ? std::string("<ok>") : json_error_to_text(result.error());
}

template <class T>
std::string error_text(const std::expected<T, std::string>& result) {
    return result ? std::string("<ok>") : result.error();
}

// The message without its position suffix.
template <class T>
std::string message_of(const std::expected<T, JsonError>& result) {
    return result ? std::string("<ok>") : result.error().message;
}

}  // namespace kb::test
