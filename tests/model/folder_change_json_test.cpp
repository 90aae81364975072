// Folder-change plans, saved plans, the journal and the result.
#include <gtest/gtest.h>

#include "model/folder_change_json.hpp"
#include "model/json_test_support.hpp"

namespace kb {
namespace {

using test::error_text;
using test::message_of;

// A plan with values in most fields. `needs_backup_plugins`, `retained_file_count` and `blockers`
// are left unset, so the expected text also shows how their defaults are written.
FolderChangePlan sample_plan() {
    FolderChangePlan plan;
    plan.plan_id = "0123456789abcdef0123456789abcdef";
    plan.profile_id = "vst3";
    plan.source_path = "\\\\?\\C:\\Old";
    plan.destination_path = "\\\\?\\D:\\New";
    plan.format = "Vst3";
    // The single plugin has one file, which agrees with `file_count` below and with the one
    // 10-byte file of the saved plan.
    plan.plugins = {{"p1", "Synth", 1}};
    plan.file_count = 1;
    plan.total_bytes = 10;
    plan.can_move = true;
    // Deliberately not in alphabetical order: the warnings must be written in the order given.
    plan.warnings = {"b warning", "a warning"};
    return plan;
}

// Wraps the sample plan with what is stored beside it: the old state, the files, the transactions
// and the receipt pins. The failure tests start from its pretty text and change one member at a
// time, so this value has to be valid as it stands.
SavedPlan sample_saved_plan() {
    SavedPlan saved;
    saved.summary = sample_plan();
    saved.created_at = 1700000000;
    saved.old.profiles.push_back({"vst3", "VST3", "Vst3", "C:\\Old", true, false});
    InstallationRecord record{"t1", "p1", std::nullopt, 1, "C:\\Old", {"Synth.vst3"}, {}, {}, "skip", "completed"};
    saved.old.history.push_back(record);
    saved.files = {{"Synth.vst3", 10, "h"}};
    saved.transactions = {"t2", "t1"};
    saved.source_files = {"Synth.vst3", "readme.txt"};
    // Given with `t2` first, so that the written order shows whether the keys were sorted.
    saved.receipt_pins = {{"t2", "pin2"}, {"t1", "pin1"}};
    return saved;
}

TEST(FolderChangePlanRecord, CompactResultKeepsKeyOrder) {
    // Empty lists, zeros and false blockers are all written, so a reader finds every key. Each
    // backslash of the `\\?\` paths appears doubled, as JSON requires.
    EXPECT_EQ(serialize_folder_change_plan(sample_plan()),
              R"({"plan_id":"0123456789abcdef0123456789abcdef","profile_id":"vst3","source_path":"\\\\?\\C:\\Old",)"
              R"("destination_path":"\\\\?\\D:\\New","format":"Vst3","plugins":[{"plugin_id":"p1","name":"Synth",)"
              R"("file_count":1}],"needs_backup_plugins":[],"file_count":1,"total_bytes":10,"retained_file_count":0,)"
              R"("can_move":true,"blockers":[],"warnings":["b warning","a warning"]})");
}

TEST(SavedPlanRecord, RoundTripsWithReceiptPinsInKeyOrder) {
    const SavedPlan saved = sample_saved_plan();
    const std::string text = serialize_saved_plan_pretty(saved);
    // `t1` comes before `t2` although it was given second, so equal pins give equal text whatever
    // order they were added in.
    EXPECT_LT(text.find("\"t1\": \"pin1\""), text.find("\"t2\": \"pin2\""));
    // A newline after the closing brace is allowed, but a second value, as in the last check of
    // this test, is not.
    auto back = parse_saved_folder_change_plan(text + "\n");
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, saved);
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(text + " {}")), "trailing characters");
}

// Returns a copy of a pretty-printed text in which one member has a new value, or is removed when
// `value` is empty. The key must be present, and the first match is taken at whatever depth it
// stands. The value goes in as raw JSON, so strings need their own quotes.
std::string with_member(std::string text, const std::string& key, const std::string& value) {
    const std::size_t at = text.find("\"" + key + "\": ");
    // The 4 covers the two quotes, the colon and the space: for `warnings`, 8 + 4 = 12 characters
    // after the opening quote the value begins. The space makes this fit the pretty form only.
    const std::size_t start = at + key.size() + 4;
    std::size_t end = start;
    // Depth counts the open brackets inside the value, so commas within a nested list or object do
    // not end it. Quoted text is not treated apart, so strings in the old value must hold no
    // unbalanced brackets, nor a comma at depth 0.
    int depth = 0;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
            // A closing bracket at depth 0 belongs to the object around the member, which means
            // the member was the last one and has no comma after it.
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) break;
    }
    if (value.empty()) {
        // Removal starts at the comma before the key and stops before the one after the value, so
        // exactly one comma goes and the object stays valid, also for the last member. The first
        // member of an object has no such comma and cannot be removed this way.
        const std::size_t comma = text.rfind(',', at);
        return text.erase(comma, end - comma);
    }
    return text.replace(start, end - start, value);
}

TEST(SavedPlanRecord, ReceiptPinsRules) {
    const std::string text = serialize_saved_plan_pretty(sample_saved_plan());
    auto empty = parse_saved_folder_change_plan(with_member(text, "receipt_pins", "{}"));
    ASSERT_TRUE(empty) << error_text(empty);
    EXPECT_TRUE(empty->receipt_pins.empty());
    // A repeated key inside this map is not an error, and the later value wins. A repeated field
    // name in destinations.json is refused instead.
    auto twice = parse_saved_folder_change_plan(with_member(text, "receipt_pins", R"({"t":"first","t":"second"})"));
    ASSERT_TRUE(twice) << error_text(twice);
    EXPECT_EQ(twice->receipt_pins.at("t"), "second");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "receipt_pins", R"([])"))),
              "invalid type: sequence, expected a map");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "receipt_pins", R"({"t":1})"))),
              "invalid type: integer `1`, expected a string");
}

TEST(SavedPlanRecord, FailuresNameTheirRule) {
    const std::string text = serialize_saved_plan_pretty(sample_saved_plan());
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "source_files", ""))),
              "missing field `source_files`");
    // The wording tells two failures apart: -5 is an integer outside the range, an invalid value,
    // while the quoted "5" is of the wrong type and is not converted.
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "created_at", "-5"))),
              "invalid value: integer `-5`, expected u64");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "created_at", R"("5")"))),
              "invalid type: string \"5\", expected u64");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "files", R"([["a",1]])"))),
              "invalid length 2, expected struct MoveFile with 3 elements");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "files", R"([5])"))),
              "invalid type: integer `5`, expected struct MoveFile");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "transactions", "null"))),
              "invalid type: null, expected a sequence");
    // The array has six values where seven are needed, but the first is already no plan, and that
    // error comes before the length is known.
    EXPECT_EQ(message_of(parse_saved_folder_change_plan("[1,2,3,4,5,6]")),
              "invalid type: integer `1`, expected struct FolderChangePlan");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan("\"plan\"")),
              "invalid type: string \"plan\", expected struct SavedPlan");
    // The whole file in array form: 13 values for the plan, then the time, a state of two empty
    // lists, one file, two empty lists and an empty map.
    auto array_file = parse_saved_folder_change_plan(R"([["a","b","c","d","e",[],[],0,0,0,false,[],[]],1,[[],[]],[["x",1,"h"]],[],[],{}])");
    ASSERT_TRUE(array_file) << error_text(array_file);
    EXPECT_EQ(array_file->files.at(0).relative, "x");
    // Cutting the last character removes the closing brace, which works because the pretty text
    // has no final newline. The unknown member is then added at the end and must be ignored.
    auto extra = parse_saved_folder_change_plan(text.substr(0, text.size() - 1) + R"(,"later":{"a":[]}})");
    ASSERT_TRUE(extra) << error_text(extra);
}

TEST(FolderChangePlanRecord, ReadingRules) {
    const std::string text = serialize_saved_plan_pretty(sample_saved_plan());
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "warnings", ""))), "missing field `warnings`");
    // Twelve values leave out `warnings`. It is required even when empty, in this form as in the
    // object form.
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "summary", R"(["a","b","c","d","e",[],[],0,0,0,false,[]])"))),
              "invalid length 12, expected struct FolderChangePlan with 13 elements");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "retained_file_count", "-1"))),
              "invalid value: integer `-1`, expected usize");
    // A fraction is a wrong type, not a value out of range, so 1.5 is neither rounded nor reported
    // like -1.
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "retained_file_count", "1.5"))),
              "invalid type: floating point `1.5`, expected usize");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "can_move", R"("true")"))),
              "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "plugins", R"([["p","n"]])"))),
              "invalid length 2, expected struct FolderChangePlugin with 3 elements");
    EXPECT_EQ(message_of(parse_saved_folder_change_plan(with_member(text, "plugins", R"(["p"])"))),
              "invalid type: string \"p\", expected struct FolderChangePlugin");
}

// A journal of a move in progress, with two of its three intended files created. All fields are
// set, so the round trip below covers each of them.
Journal sample_journal() {
    Journal journal;
    journal.phase = "copying";
    journal.plan = sample_saved_plan();
    // The new state starts as a copy of the old one and differs only in the profile's path. The
    // plan inside the journal keeps the old path.
    journal.new_state = journal.plan.old;
    journal.new_state.profiles[0].path = "D:\\New";
    journal.created = {"a", "b"};
    journal.move_managed = true;
    journal.temporary_directory = "D:\\New\\.kestrelbloom-move-0123";
    journal.intended = {"a", "b", "c"};
    return journal;
}

TEST(JournalRecord, RoundTripsAndWritesNewAfterPlan) {
    const Journal journal = sample_journal();
    const std::string text = serialize_folder_change_journal_pretty(journal);
    // The first 35 characters reach just past the brace that opens `plan`: 2 for the opening line,
    // 22 for the `phase` line and 11 for the start of `plan`. This fixes the order of the first
    // two keys.
    EXPECT_EQ(text.substr(0, 35), "{\n  \"phase\": \"copying\",\n  \"plan\": {");
    // The line break and two spaces in the search text match only keys at the top level, so nested
    // members of the same name cannot satisfy it. The field `new_state` is written as `new`.
    EXPECT_LT(text.find("\n  \"new\": {"), text.find("\n  \"created\": ["));
    EXPECT_EQ(text.back(), '}');
    auto back = parse_folder_change_journal(text);
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, journal);
}

TEST(JournalRecord, TemporaryDirectoryMayBeAbsentOrNull) {
    Journal journal = sample_journal();
    // Clearing the optional and the lists shows that an unset directory is written as null, not
    // left out, and that empty lists stay on one line.
    journal.temporary_directory.reset();
    journal.move_managed = false;
    journal.created.clear();
    journal.intended.clear();
    const std::string text = serialize_folder_change_journal_pretty(journal);
    EXPECT_NE(text.find("\"temporary_directory\": null,\n  \"intended\": []\n}"), std::string::npos);
    // Older or shorter texts without the key read the same as those with null; no other member of
    // the journal is shown to be optional.
    auto absent = parse_folder_change_journal(with_member(text, "temporary_directory", ""));
    ASSERT_TRUE(absent) << error_text(absent);
    EXPECT_FALSE(absent->temporary_directory);
    EXPECT_EQ(message_of(parse_folder_change_journal(with_member(text, "intended", ""))), "missing field `intended`");
    // The phase is kept as plain text and not compared with known names, so `Copying` is read as
    // it stands and is a different value from `copying`.
    auto capital = parse_folder_change_journal(with_member(text, "phase", R"("Copying")"));
    ASSERT_TRUE(capital);
    EXPECT_EQ(capital->phase, "Copying");
}

TEST(JournalRecord, ArrayFormNeedsSevenValues) {
    const std::string plan = serialize_saved_plan_pretty(sample_saved_plan());
    // The values are the phase, the plan, the new state, the created list, the managed flag, the
    // directory and the intended list. The plan is an object inside the array, so the two forms
    // may be nested in each other.
    auto seven = parse_folder_change_journal(R"(["metadata",)" + plan + R"(,[[],[]],[],false,null,[]])");
    ASSERT_TRUE(seven) << error_text(seven);
    EXPECT_EQ(seven->phase, "metadata");
    // Without the intended list the array is refused: null holds the directory's place, but the
    // last value has no default.
    EXPECT_EQ(message_of(parse_folder_change_journal(R"(["metadata",)" + plan + R"(,[[],[]],[],false,null])")),
              "invalid length 6, expected struct Journal with 7 elements");
    EXPECT_EQ(message_of(parse_folder_change_journal("true")), "invalid type: boolean `true`, expected struct Journal");
}

TEST(FolderChangeResultRecord, WritesEveryKeyCompact) {
    FolderChangeResult result;
    result.profiles.push_back({"a", "n", "Vst3", "p", true, false});
    result.warnings = {};
    // Only one profile was set, yet the counters and the flag appear with their defaults, 0 and
    // false, so whoever reads the result can count on every key.
    EXPECT_EQ(serialize_folder_change_result(result),
              R"({"profiles":[{"id":"a","name":"n","format":"Vst3","path":"p","enabled":true,"preferred_install":false}],)"
              R"("moved_files":0,"retained_source_files":0,"source_retained":false,"warnings":[]})");
}

}  // namespace
}  // namespace kb
