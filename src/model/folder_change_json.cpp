/*
 * Ties the folder-change records to the shared JSON codec: each function fixes a record type and
 * either the document reader or a layout.
 */
#include "model/folder_change_json.hpp"

namespace kb {

using codec::Style;
using codec::write_infallible;

std::string serialize_folder_change_plan(const FolderChangePlan& plan) { return write_infallible(plan, Style::Compact); }

std::expected<SavedPlan, JsonError> parse_saved_folder_change_plan(std::string_view bytes) {
    return codec::read_document<SavedPlan>(bytes);
}

std::string serialize_saved_plan_pretty(const SavedPlan& plan) { return write_infallible(plan, Style::Pretty); }

// A broken or incomplete journal comes back as a JsonError, so test the result before using it.
std::expected<Journal, JsonError> parse_folder_change_journal(std::string_view bytes) {
    return codec::read_document<Journal>(bytes);
}

std::string serialize_folder_change_journal_pretty(const Journal& journal) {
    return write_infallible(journal, Style::Pretty);
}

std::string serialize_folder_change_result(const FolderChangeResult& result) {
    return write_infallible(result, Style::Compact);
}

}  // namespace kb
