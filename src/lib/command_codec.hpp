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

#include "model/archive_records_json.hpp"
#include "model/catalog_json.hpp"
#include "model/destination_profile_json.hpp"
#include "model/folder_change_json.hpp"
#include "model/helper_documents_json.hpp"
#include "model/install_plan_json.hpp"
#include "model/install_records_json.hpp"
#include "model/json_codec.hpp"
#include "model/library_results_json.hpp"
#include "model/package_records_json.hpp"
#include "model/plugin_entry_json.hpp"
#include "model/plugins4free_source_json.hpp"
#include "platform/result.hpp"

namespace kb {

// The reader's "invalid type: {found}, expected {expected}" for a value of the wrong JSON type.
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// A record argument, or a list of them, by the record's own argument rules.
template <class T>
Result<T> decode_record_argument(const nlohmann::json& value) {
    return codec::decode_value<T>(value);
}

template <class T>
Result<std::vector<T>> decode_record_list_argument(const nlohmann::json& value) {
    return codec::decode_value<std::vector<T>>(value);
}

// A command result that is already compact JSON text (the elevated helper's own documents).
struct CompactJson {
    std::string text;
};

// ---- Results in the compact form ----------------------------------------------------------

// Records, lists of records, texts, bools and numbers: the data model's compact writer.
template <class T>
Result<std::string> write_result(const T& value) {
    return codec::write_compact(value);
}

Result<std::string> write_result(const std::vector<bool>& values);
Result<std::string> write_result(const std::map<std::string, std::vector<std::string>>& lists);
Result<std::string> write_result(const CompactJson& json);

template <class T>
Result<std::string> write_result(const std::optional<T>& value) {
    if (!value) return std::string("null");
    return write_result(*value);
}

// A body's outcome as the call's answer: its value in compact JSON, or its sentence unchanged.
template <class T>
Result<std::string> reply(const Result<T>& outcome) {
    if (!outcome) return fail(outcome.error());
    return write_result(*outcome);
}

inline Result<std::string> reply(const Status& outcome) {
    if (!outcome) return fail(outcome.error());
    return std::string("null");
}

}  // namespace kb
