// Results that are only written: library, maintenance, archive and staged-package records.
#include <gtest/gtest.h>

#include "model/archive_records_json.hpp"
#include "model/library_results_json.hpp"
#include "model/package_records_json.hpp"

namespace kb {
namespace {

// Whole strings are compared, so a reordered key, a stray space or a skipped field fails here.
// Each braced list fills a record by position, which also ties the order of the struct members to
// the keys expected below.
TEST(LibraryResults, EveryKeyIsWrittenInOrder) {
    EXPECT_EQ(serialize_collection_comparisons({{"p", "missing", "A reviewed automatic package can be planned."}}),
              R"([{"plugin_id":"p","status":"missing","reason":"A reviewed automatic package can be planned."}])");
    // The path holds one backslash in memory and two in the JSON, since the raw string shows the
    // escaped form. The second issue has no paths and must still write "paths":[] rather than drop
    // the key.
    EXPECT_EQ(serialize_library_issues({{"not-in-catalog", "notice", "T", "D", {"C:\\a"}},
                                        {"duplicate-plugin", "warning", "T2", "D2", {}}}),
              R"([{"code":"not-in-catalog","severity":"notice","title":"T","detail":"D","paths":["C:\\a"]},)"
              R"({"code":"duplicate-plugin","severity":"warning","title":"T2","detail":"D2","paths":[]}])");
    EXPECT_EQ(serialize_plugin_folder_suggestions({{"Vst2", "C:\\VST", "Suggested VST2 folder", "d"}}),
              R"([{"format":"Vst2","path":"C:\\VST","title":"Suggested VST2 folder","description":"d"}])");
    EXPECT_EQ(serialize_library_issues({}), "[]");
}

// An absent optional is written as null with its key kept, so a consumer can count on source_url
// being there. The Unknown format is written by name too.
TEST(LibraryResults, PlannedInstallationWritesSourceUrlAsNullWhenAbsent) {
    PlannedInstallation step{"p", "P", PluginFormat::Unknown, "manual-review", "unknown", std::nullopt, true, "r"};
    EXPECT_EQ(serialize_planned_installations({step}),
              R"([{"plugin_id":"p","plugin_name":"P","format":"Unknown","action":"manual-review",)"
              R"("destination_key":"unknown","source_url":null,"requires_confirmation":true,"reason":"r"}])");
    step.source_url = "https://dl";
    // A search for the one pair is enough, as the exact comparison above already fixes the rest of
    // the record.
    EXPECT_NE(serialize_planned_installations({step}).find(R"("source_url":"https://dl")"), std::string::npos);
}

TEST(LibraryResults, MaintenanceAndDiagnosticsKeyOrder) {
    // The empty braces build a status from its defaults, so this also pins the defaults to zero
    // and false.
    EXPECT_EQ(serialize_maintenance_status({}),
              R"({"staging_bytes":0,"staging_files":0,"backup_bytes":0,"backup_transactions":0,"interrupted_install":false})");
    SupportDiagnostics d{1700000000, "0.1.0", 3, 2, 1, 1, 10, 2, 30, 1, true,
                         "Local paths, file hashes, plugin names, usernames, and license data are excluded."};
    EXPECT_EQ(serialize_support_diagnostics(d),
              R"({"generated_at":1700000000,"app_version":"0.1.0","inventory_count":3,"history_count":2,)"
              R"("completed_installs":1,"undone_installs":1,"staging_bytes":10,"staging_files":2,"backup_bytes":30,)"
              R"("backup_transactions":1,"interrupted_install":true,"privacy":"Local paths, file hashes, plugin names, )"
              R"(usernames, and license data are excluded."})");
    const std::string pretty = serialize_support_diagnostics_pretty(d);
    // The first 31 characters are the brace, a newline, two spaces of indent, the 14-character
    // quoted key, a colon, a space, ten digits and a comma. They show the indent width and that
    // generated_at still comes first.
    EXPECT_EQ(pretty.substr(0, 31), "{\n  \"generated_at\": 1700000000,");
    // The text ends on the brace, with no newline after it.
    EXPECT_EQ(pretty.back(), '}');
}

TEST(ArchiveResults, InspectionWritesAllNineKeysWithEmptyLists) {
    // Only some members are set, so the five lists left alone must each appear as [].
    ArchiveInspection inspection;
    inspection.archive_path = "C:\\staging\\p.zip";
    inspection.entries.push_back({"Synth.vst3/", 0, true, "primary-plugin", true});
    inspection.total_uncompressed_size = 0;
    inspection.status = "needs-review";
    EXPECT_EQ(serialize_archive_inspection(inspection),
              R"({"archive_path":"C:\\staging\\p.zip","entries":[{"archive_path":"Synth.vst3/","size":0,)"
              R"("is_directory":true,"role":"primary-plugin","safe":true}],"primary_candidates":[],)"
              R"("companion_candidates":[],"installer_candidates":[],"unsafe_paths":[],"selected_paths":[],)"
              R"("total_uncompressed_size":0,"status":"needs-review"})");
    EXPECT_EQ(serialize_archive_extraction({"a.zip", "C:\\x", {"a/b.dll"}, 4}),
              R"({"archive_path":"a.zip","extraction_root":"C:\\x","files":["a/b.dll"],"total_uncompressed_size":4})");
    EXPECT_EQ(serialize_archive_plan({}), "[]");
    EXPECT_EQ(serialize_archive_plan({{"a.mse", "companion-content", "extract-to-staging", "user.vst2", true, "r"}}),
              R"([{"archive_path":"a.mse","role":"companion-content","action":"extract-to-staging",)"
              R"("destination_key":"user.vst2","requires_confirmation":true,"reason":"r"}])");
}

TEST(StagedPackageResult, KeysInOrder) {
    // The size is a bare number while the digest is a quoted string. Serializing only formats the
    // record: neither the path nor the short digest is checked.
    EXPECT_EQ(serialize_staged_package({"local-reviewed-backup", "C:\\s\\ab-local-reviewed-backup.zip",
                                        "local-reviewed-backup.zip", 12, "ab"}),
              R"({"source_url":"local-reviewed-backup","staged_path":"C:\\s\\ab-local-reviewed-backup.zip",)"
              R"("file_name":"local-reviewed-backup.zip","size":12,"sha256":"ab"})");
}

}  // namespace
}  // namespace kb
