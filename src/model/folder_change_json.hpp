/*
 * Maps each folder-change struct to JSON through a table that pairs a member name with a pointer
 * to the C++ member. The same table serves reading and writing. The records nest: a Journal holds
 * a SavedPlan, which holds a FolderChangePlan and its plugins, so a change to an inner table also
 * changes the text of the records around it.
 */
#pragma once
// JSON of folder-change records: the plan (result, compact; saved plans, pretty), saved plans in
// folder-change-plans, the journal folder-change-journal.json, and the apply result.
#include <string>
#include <string_view>

#include "model/destination_profile_json.hpp"
#include "model/folder_change.hpp"
#include "model/json_codec.hpp"

namespace kb {

namespace codec {

template <>
struct JsonRecord<FolderChangePlugin> {
    static constexpr std::string_view name = "FolderChangePlugin";
    static constexpr auto fields = std::make_tuple(
        field("plugin_id", &FolderChangePlugin::plugin_id),
        field("name", &FolderChangePlugin::name),
        field<UsizeCodec>("file_count", &FolderChangePlugin::file_count));
};

// The two file counts name UsizeCodec, while total_bytes takes the codec of its type, though all
// three are std::uint64_t. Choose the codec on purpose when adding a number.
template <>
struct JsonRecord<FolderChangePlan> {
    static constexpr std::string_view name = "FolderChangePlan";
    static constexpr auto fields = std::make_tuple(
        field("plan_id", &FolderChangePlan::plan_id),
        field("profile_id", &FolderChangePlan::profile_id),
        field("source_path", &FolderChangePlan::source_path),
        field("destination_path", &FolderChangePlan::destination_path),
        field("format", &FolderChangePlan::format),
        field("plugins", &FolderChangePlan::plugins),
        field("needs_backup_plugins", &FolderChangePlan::needs_backup_plugins),
        field<UsizeCodec>("file_count", &FolderChangePlan::file_count),
        field("total_bytes", &FolderChangePlan::total_bytes),
        field<UsizeCodec>("retained_file_count", &FolderChangePlan::retained_file_count),
        field("can_move", &FolderChangePlan::can_move),
        field("blockers", &FolderChangePlan::blockers),
        field("warnings", &FolderChangePlan::warnings));
};

template <>
struct JsonRecord<MoveFile> {
    static constexpr std::string_view name = "MoveFile";
    static constexpr auto fields = std::make_tuple(
        field("relative", &MoveFile::relative),
        field("size", &MoveFile::size),
        field("sha256", &MoveFile::sha256));
};

// The summary stays a nested object, so the id of a saved plan is at summary.plan_id.
// FolderChangeRemoval carries a SHA-256 of the plan as its preview saved it, so renaming or
// reordering members here changes that digest.
template <>
struct JsonRecord<SavedPlan> {
    static constexpr std::string_view name = "SavedPlan";
    static constexpr auto fields = std::make_tuple(
        field("summary", &SavedPlan::summary),
        field("created_at", &SavedPlan::created_at),
        field("old", &SavedPlan::old),
        field("files", &SavedPlan::files),
        field("transactions", &SavedPlan::transactions),
        field("source_files", &SavedPlan::source_files),
        field("receipt_pins", &SavedPlan::receipt_pins));
};

// The state after the change has the key "new", which C++ reserves, hence the different member
// name. temporary_directory has no omit_null, so an absent one is written as null.
template <>
struct JsonRecord<Journal> {
    static constexpr std::string_view name = "Journal";
    static constexpr auto fields = std::make_tuple(
        field("phase", &Journal::phase),
        field("plan", &Journal::plan),
        field("new", &Journal::new_state),
        field("created", &Journal::created),
        field("move_managed", &Journal::move_managed),
        field("temporary_directory", &Journal::temporary_directory),
        field("intended", &Journal::intended));
};

template <>
struct JsonRecord<FolderChangeResult> {
    static constexpr std::string_view name = "FolderChangeResult";
    static constexpr auto fields = std::make_tuple(
        field("profiles", &FolderChangeResult::profiles),
        field("moved_files", &FolderChangeResult::moved_files),
        field("retained_source_files", &FolderChangeResult::retained_source_files),
        field("source_retained", &FolderChangeResult::source_retained),
        field("warnings", &FolderChangeResult::warnings));
};

}  // namespace codec

// The result of preview_folder_change.
std::string serialize_folder_change_plan(const FolderChangePlan& plan);

// Reads the text that serialize_saved_plan_pretty writes.
std::expected<SavedPlan, JsonError> parse_saved_folder_change_plan(std::string_view bytes);
std::string serialize_saved_plan_pretty(const SavedPlan& plan);

// The phase is read as plain text, so the caller has to compare it with the known phases.
std::expected<Journal, JsonError> parse_folder_change_journal(std::string_view bytes);
// The whole content of folder-change-journal.json.
std::string serialize_folder_change_journal_pretty(const Journal& journal);

// The result of apply_folder_change.
std::string serialize_folder_change_result(const FolderChangeResult& result);

}  // namespace kb
