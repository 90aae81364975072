#pragma once
// Where command arguments meet the data model's argument readers and command results meet
// its compact writers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace kb {

// The reader's "invalid type: {found}, expected {expected}" for a value of the wrong JSON type.
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// A command result that is already compact JSON text (the elevated helper's own documents).
struct CompactJson {
    std::string text;
};

// ---- Records (placeholder until the data model's codec lands) ---------------------------

template <class T>
Result<T> decode_record_argument(const nlohmann::json&) {
    return fail("record arguments are not decoded in this build yet");
}

template <class T>
Result<std::vector<T>> decode_record_list_argument(const nlohmann::json&) {
    return fail("record arguments are not decoded in this build yet");
}

template <class T>
Result<std::string> write_compact(const T&) {
    return fail("record results are not written in this build yet");
}

// ---- Plain results ----------------------------------------------------------------------

Result<std::string> write_compact(const std::string& text);
Result<std::string> write_compact(bool value);
Result<std::string> write_compact(std::uint64_t value);
Result<std::string> write_compact(const std::vector<bool>& values);
Result<std::string> write_compact(const std::vector<std::string>& texts);
Result<std::string> write_compact(const std::map<std::string, std::vector<std::string>>& lists);
Result<std::string> write_compact(const CompactJson& json);

template <class T>
Result<std::string> write_compact(const std::optional<T>& value) {
    if (!value) return std::string("null");
    return write_compact(*value);
}

// A body's outcome as the call's answer: its value in compact JSON, or its sentence unchanged.
template <class T>
Result<std::string> reply(const Result<T>& outcome) {
    if (!outcome) return fail(outcome.error());
    return write_compact(*outcome);
}

inline Result<std::string> reply(const Status& outcome) {
    if (!outcome) return fail(outcome.error());
    return std::string("null");
}

}  // namespace kb
