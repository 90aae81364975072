/*
 * Ties the archive structs to their JSON keys and declares the functions that write them. Each
 * JsonRecord specialization pairs key texts with member pointers, and the shared codec works from
 * those pairs. The specializations must be visible before the codec is first used with their
 * types, so code that writes these types should include this header.
 */
#pragma once
// Writers of the archive results of inspect_archive, extract_archive and plan_archive.
#include <string>
#include <string_view>
#include <vector>

#include "model/archive_records.hpp"
#include "model/json_codec.hpp"

namespace kb {

namespace codec {

// Needed by ArchiveInspection as well, whose entries list is made of these.
template <>
struct JsonRecord<ArchiveEntry> {
    static constexpr std::string_view name = "ArchiveEntry";
    // The key is a literal apart from the member pointer: renaming the member leaves the JSON
    // alone, while editing the literal changes what the page receives.
    static constexpr auto fields = std::make_tuple(
        field("archive_path", &ArchiveEntry::archive_path),
        field("size", &ArchiveEntry::size),
        field("is_directory", &ArchiveEntry::is_directory),
        field("role", &ArchiveEntry::role),
        field("safe", &ArchiveEntry::safe));
};

template <>
struct JsonRecord<ArchiveInspection> {
    static constexpr std::string_view name = "ArchiveInspection";
    // A member added to the struct needs its own field line here to get a key.
    static constexpr auto fields = std::make_tuple(
        field("archive_path", &ArchiveInspection::archive_path),
        field("entries", &ArchiveInspection::entries),
        field("primary_candidates", &ArchiveInspection::primary_candidates),
        field("companion_candidates", &ArchiveInspection::companion_candidates),
        field("installer_candidates", &ArchiveInspection::installer_candidates),
        field("unsafe_paths", &ArchiveInspection::unsafe_paths),
        field("selected_paths", &ArchiveInspection::selected_paths),
        field("total_uncompressed_size", &ArchiveInspection::total_uncompressed_size),
        field("status", &ArchiveInspection::status));
};

template <>
struct JsonRecord<ArchiveExtraction> {
    static constexpr std::string_view name = "ArchiveExtraction";
    // Here files is a list of plain texts, so it needs no record of its own, unlike the entries of
    // an inspection.
    static constexpr auto fields = std::make_tuple(
        field("archive_path", &ArchiveExtraction::archive_path),
        field("extraction_root", &ArchiveExtraction::extraction_root),
        field("files", &ArchiveExtraction::files),
        field("total_uncompressed_size", &ArchiveExtraction::total_uncompressed_size));
};

// Describes a single item; serialize_archive_plan passes a whole vector, and this record serves
// its elements.
template <>
struct JsonRecord<ArchivePlanItem> {
    static constexpr std::string_view name = "ArchivePlanItem";
    static constexpr auto fields = std::make_tuple(
        field("archive_path", &ArchivePlanItem::archive_path),
        field("role", &ArchivePlanItem::role),
        field("action", &ArchivePlanItem::action),
        field("destination_key", &ArchivePlanItem::destination_key),
        field("requires_confirmation", &ArchivePlanItem::requires_confirmation),
        field("reason", &ArchivePlanItem::reason));
};

}  // namespace codec

// Returns plain text rather than a Result, so callers have no error to handle.
std::string serialize_archive_inspection(const ArchiveInspection& inspection);
std::string serialize_archive_extraction(const ArchiveExtraction& extraction);
// The plan_archive result: a compact array, `[]` when empty.
std::string serialize_archive_plan(const std::vector<ArchivePlanItem>& items);

}  // namespace kb
