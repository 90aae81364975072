// Golden bytes of the compact and pretty writers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/folder_change_json.hpp"
#include "model/install_records_json.hpp"
#include "model/json_test_support.hpp"
#include "model/plugin_entry_json.hpp"

namespace kb {
namespace {

// Sets the seven required fields and one optional, so the other five optionals have to come out as
// null. Both golden texts for a plugin entry depend on these values.
PluginEntry sample_entry() {
    PluginEntry entry;
    entry.path = "C:\\VST\\Synth.dll";
    entry.format = PluginFormat::Vst3;
    entry.architecture = Architecture::X64;
    // The largest unsigned 64-bit value, 2^64 - 1. A signed 64-bit integer cannot hold it and a
    // double would round it, so a writer that went through either would print other digits.
    entry.file_size = 18446744073709551615ull;
    entry.sha256 = "ab";
    entry.display_name = "Synth";
    entry.status = "recognized";
    entry.catalog_id = "cat-1";
    return entry;
}

// The whole text is compared, which fixes key order, the absence of blanks and the nulls together.
// A single backslash in the path comes out as two.
TEST(JsonWriter, CompactPluginEntryWritesEveryKeyInOrderWithNulls) {
    auto text = serialize_plugin_entry(sample_entry());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              R"({"path":"C:\\VST\\Synth.dll","format":"Vst3","architecture":"X64","file_size":18446744073709551615,)"
              R"("sha256":"ab","display_name":"Synth","status":"recognized","catalog_id":"cat-1","catalog_name":null,)"
              R"("match_method":null,"installed_version":null,"release_id":null,"module_sha256":null})");
}

// Pretty output puts one blank after the colon and gives each member its own line. The list is one
// level and the entry a second, so members stand at four spaces.
TEST(JsonWriter, PrettyInventoryIndentsByTwoSpacesWithoutFinalLineFeed) {
    auto text = serialize_inventory_pretty({sample_entry()});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "[\n"
              "  {\n"
              "    \"path\": \"C:\\\\VST\\\\Synth.dll\",\n"
              "    \"format\": \"Vst3\",\n"
              "    \"architecture\": \"X64\",\n"
              "    \"file_size\": 18446744073709551615,\n"
              "    \"sha256\": \"ab\",\n"
              "    \"display_name\": \"Synth\",\n"
              "    \"status\": \"recognized\",\n"
              "    \"catalog_id\": \"cat-1\",\n"
              "    \"catalog_name\": null,\n"
              "    \"match_method\": null,\n"
              "    \"installed_version\": null,\n"
              "    \"release_id\": null,\n"
              "    \"module_sha256\": null\n"
              "  }\n"
              "]");
    EXPECT_EQ(*serialize_inventory_pretty({}), "[]");
    EXPECT_EQ(*serialize_plugin_entries({}), "[]");
}

// A filled list puts its item on a line of its own, while the two lists left empty are written as
// [] beside their key. The unset plugin_id and plugin_name come out as null.
TEST(JsonWriter, PrettyRecordWritesEmptyListsOnOneLine) {
    InstallationRecord record;
    record.transaction_id = "t1";
    record.created_at = 1700000000;
    record.destination_root = "D:\\Plugins";
    record.copied = {"a/b.dll"};
    record.conflict_policy = "skip";
    record.status = "completed";
    EXPECT_EQ(serialize_install_history_pretty({record}),
              "[\n"
              "  {\n"
              "    \"transaction_id\": \"t1\",\n"
              "    \"plugin_id\": null,\n"
              "    \"plugin_name\": null,\n"
              "    \"created_at\": 1700000000,\n"
              "    \"destination_root\": \"D:\\\\Plugins\",\n"
              "    \"copied\": [\n"
              "      \"a/b.dll\"\n"
              "    ],\n"
              "    \"skipped\": [],\n"
              "    \"backed_up\": [],\n"
              "    \"conflict_policy\": \"skip\",\n"
              "    \"status\": \"completed\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(serialize_installation_record(record),
              R"({"transaction_id":"t1","plugin_id":null,"plugin_name":null,"created_at":1700000000,)"
              R"("destination_root":"D:\\Plugins","copied":["a/b.dll"],"skipped":[],"backed_up":[],)"
              R"("conflict_policy":"skip","status":"completed"})");
}

// Indentation is two spaces per level of nesting. A profile's members sit inside the plan, old,
// profiles and the profile object, four levels, and so start at eight spaces.
TEST(JsonWriter, NestedRecordsAndMapsIndentFromTheirMemberLine) {
    SavedPlan plan;
    // The rest of the summary stays untouched, so the golden text shows empty strings, 0, false
    // and [] being written rather than left out.
    plan.summary.plan_id = "p";
    plan.created_at = 5;
    plan.old.profiles.push_back({"id", "Name", "Vst3", "C:\\P", true, false});
    plan.files.push_back({"a.dll", 3, "h"});
    plan.transactions = {"t"};
    plan.receipt_pins = {{"t", "pin"}};
    const std::string text = serialize_saved_plan_pretty(plan);
    EXPECT_EQ(text,
              "{\n"
              "  \"summary\": {\n"
              "    \"plan_id\": \"p\",\n"
              "    \"profile_id\": \"\",\n"
              "    \"source_path\": \"\",\n"
              "    \"destination_path\": \"\",\n"
              "    \"format\": \"\",\n"
              "    \"plugins\": [],\n"
              "    \"needs_backup_plugins\": [],\n"
              "    \"file_count\": 0,\n"
              "    \"total_bytes\": 0,\n"
              "    \"retained_file_count\": 0,\n"
              "    \"can_move\": false,\n"
              "    \"blockers\": [],\n"
              "    \"warnings\": []\n"
              "  },\n"
              "  \"created_at\": 5,\n"
              "  \"old\": {\n"
              "    \"profiles\": [\n"
              "      {\n"
              "        \"id\": \"id\",\n"
              "        \"name\": \"Name\",\n"
              "        \"format\": \"Vst3\",\n"
              "        \"path\": \"C:\\\\P\",\n"
              "        \"enabled\": true,\n"
              "        \"preferred_install\": false\n"
              "      }\n"
              "    ],\n"
              "    \"history\": []\n"
              "  },\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"relative\": \"a.dll\",\n"
              "      \"size\": 3,\n"
              "      \"sha256\": \"h\"\n"
              "    }\n"
              "  ],\n"
              "  \"transactions\": [\n"
              "    \"t\"\n"
              "  ],\n"
              "  \"source_files\": [],\n"
              "  \"receipt_pins\": {\n"
              "    \"t\": \"pin\"\n"
              "  }\n"
              "}");
    // An empty map collapses to {} on one line. The searched text runs on to the plan's closing
    // brace, so receipt_pins must also be the last member.
    plan.receipt_pins.clear();
    EXPECT_NE(serialize_saved_plan_pretty(plan).find("\"receipt_pins\": {}\n}"), std::string::npos);
}

TEST(JsonWriter, StringsAreEscapedWithLowerCaseHexAndRawNonAscii) {
    PluginEntry entry = sample_entry();
    // 13 counts the characters up to and including \x7f. The zero byte is added as a string of its
    // own because a plain literal would end at it when converted.
    entry.display_name = std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f", 13) + std::string(1, '\0') + "é€😀";
    auto text = serialize_plugin_entry(entry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("display_name":"q\"b\\/\b\f\n\r\t\u0001\u001f)"
                         "\x7f"
                         R"(\u0000é€😀")"),
              std::string::npos)
        << *text;
}

// Paths are not repaired the way display_name is: a replacement character would make the text name
// a different file.
TEST(JsonWriter, APathThatIsNotValidUnicodeFailsTheWholeWrite) {
    PluginEntry bad = sample_entry();
    bad.path = "C:\\VST\\\xED\xA0\x80.dll";  // an unpaired surrogate, as WTF-8
    EXPECT_EQ(test::error_text(serialize_plugin_entry(bad)), "path contains invalid UTF-8 characters");
    // The valid entry in front changes nothing: the result is the error alone, not a partial list.
    EXPECT_EQ(test::error_text(serialize_inventory_pretty({sample_entry(), bad})),
              "path contains invalid UTF-8 characters");
    EXPECT_EQ(test::error_text(serialize_plugin_entries({sample_entry(), bad})),
              "path contains invalid UTF-8 characters");
}

TEST(JsonWriter, PlainTextThatIsNotValidUnicodeIsRepaired) {
    PluginEntry entry = sample_entry();
    // \xFF cannot occur in UTF-8, and \xE2\x82 is a three-byte character cut short. The literal is
    // split before b because b is a hex digit and would be taken into the escape.
    entry.display_name = "a\xFF" "b\xE2\x82";
    auto text = serialize_plugin_entry(entry);
    ASSERT_TRUE(text);
    // Each bad spot turns into one U+FFFD, the bytes EF BF BD. The two leftover bytes of the cut
    // character share a single replacement.
    EXPECT_NE(text->find("\"display_name\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""), std::string::npos) << *text;
}

}  // namespace
}  // namespace kb
