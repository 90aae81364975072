/*
 * Saves and reads back the destination list and the plug-in inventory, kept as destinations.json
 * and inventory.json in one application data folder, and compares exact bytes and exact error
 * texts. A destination list is validated before it is saved but not when it is read, while
 * inventory entries keep their content and order both ways. Failures come from damaged files on
 * disk or from a fault hook that makes one kind of file operation fail. That hook lives outside
 * the fixture object, so it has to be cleared before the next test touches a file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "scanner/library_records.hpp"
#include "support/temp_dir.hpp"

namespace kb::scanner {
namespace {

using test::read_file;
using test::write_file;

// One sentence covers a blank ID, name or path and an unsupported format, so the table below
// cannot tell from the text which of these was hit; the case name does.
constexpr const char* kIncomplete = "Each destination needs an ID, name, supported format, and path.";

// Format and path come first because most cases vary only these. The shared default ID and name
// mean that two profiles built this way differ in neither, and the validation cases show that this
// alone is not refused.
DestinationProfile profile(std::string format, std::string path, bool enabled = true, bool preferred = false,
                           std::string id = "id", std::string name = "Folder") {
    return DestinationProfile{std::move(id), std::move(name), std::move(format), std::move(path), enabled, preferred};
}

// Builds an entry with no file behind it: the records code stores the size and digest as given and
// never opens the path. The catalog ID is set here so that a test can reset it and cover both the
// present and the absent form.
PluginEntry plugin_entry(std::string path) {
    PluginEntry e;
    e.path = std::move(path);
    e.format = PluginFormat::Vst3;
    e.architecture = Architecture::X64;
    e.file_size = 42;
    e.sha256 = std::string(64, 'a');
    e.display_name = "Synth";
    e.status = "recognized";
    e.catalog_id = "synth";
    return e;
}

struct RecordsFixture : ::testing::Test {
    test::TempDir dir;
    // Nothing here creates this folder, so the first successful write also shows that the writer
    // makes missing parent folders. It is built from the temporary folder and must stay declared
    // after it.
    fs::Path app_data = dir / "appdata" / "com.kestrelbloom.manager";

    // Runs even when an ASSERT has left the test early, so an installed fault cannot leak into
    // later tests.
    void TearDown() override { fs::set_fault_hook({}); }
};

// Starts with neither the files nor their folder present: that state is a valid empty list, not an
// error.
TEST_F(RecordsFixture, AbsentFilesReadAsEmptyListsAndEmptyListsAreWrittenAsBrackets) {
    auto profiles = read_destination_profiles(app_data);
    auto inventory = read_inventory(app_data);
    ASSERT_TRUE(profiles && inventory);
    EXPECT_TRUE(profiles->empty());
    EXPECT_TRUE(inventory->empty());

    ASSERT_TRUE(write_destination_profiles(app_data, {}));
    ASSERT_TRUE(write_inventory(app_data, {}));
    // Exactly two bytes, with no line break inside the brackets or after them.
    EXPECT_EQ(read_file(app_data / "destinations.json"), "[]");
    EXPECT_EQ(read_file(app_data / "inventory.json"), "[]");
    // The writer fills a .tmp neighbour and renames it over the record, so after a successful save
    // the temporary name must be gone.
    EXPECT_FALSE(fs::exists_nofollow(app_data / "destinations.json.tmp"));
    EXPECT_FALSE(fs::exists_nofollow(app_data / "inventory.json.tmp"));
}

TEST_F(RecordsFixture, ProfilesAreWrittenPrettyAndReadBack) {
    // The two profiles differ in all six fields, so a swapped or dropped field shows up. The first
    // path ends in a separator, which has to survive the round trip untrimmed.
    std::vector<DestinationProfile> profiles = {profile("Vst3", "/plugins/vst3/", true, true, "a", "VST3 folder"),
                                                profile("Custom", "/custom", false, false, "b", "Custom")};
    ASSERT_TRUE(write_destination_profiles(app_data, profiles));
    // Comparing the whole text fixes the key order, the two-space indent and the absence of a
    // final newline.
    EXPECT_EQ(read_file(app_data / "destinations.json"),
              "[\n"
              "  {\n"
              "    \"id\": \"a\",\n"
              "    \"name\": \"VST3 folder\",\n"
              "    \"format\": \"Vst3\",\n"
              "    \"path\": \"/plugins/vst3/\",\n"
              "    \"enabled\": true,\n"
              "    \"preferred_install\": true\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"b\",\n"
              "    \"name\": \"Custom\",\n"
              "    \"format\": \"Custom\",\n"
              "    \"path\": \"/custom\",\n"
              "    \"enabled\": false,\n"
              "    \"preferred_install\": false\n"
              "  }\n"
              "]");
    auto read = read_destination_profiles(app_data);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, profiles);
}

// Profiles are checked one after another, not rule by rule over the whole list: a Vst2 pair is
// reported before a blank ID in the third profile. Within one profile the blank and format checks
// come first, and the preferred rule comes before the connected rule, so two enabled and preferred
// Clap folders give the preferred sentence. Custom may have several enabled folders but only one
// preferred, and a preferred folder counts even when it is disabled. Blank includes tabs and the
// ideographic space U+3000.
TEST(ProfileValidation, RulesInOrderWithTheirSentences) {
    struct Case {
        const char* name;
        std::vector<DestinationProfile> profiles;
        const char* sentence;  // empty: accepted
    } cases[] = {
        {"blank id", {profile("Vst3", "/p", true, false, "   ")}, kIncomplete},
        {"blank name", {profile("Vst3", "/p", true, false, "id", "\t\u3000")}, kIncomplete},
        {"blank path", {profile("Vst3", "  ")}, kIncomplete},
        {"lower-case format", {profile("vst3", "/p")}, kIncomplete},
        {"unknown format", {profile("AAX", "/p")}, kIncomplete},
        {"root path", {profile("Vst3", "/")}, "Destination path is invalid: /"},
        {"path ending in ..", {profile("Vst3", "/plugins/..")}, "Destination path is invalid: /plugins/.."},
        {"trailing separator after a name is fine", {profile("Vst3", "/plugins/vst3/")}, ""},
        {"two enabled Vst3", {profile("Vst3", "/a"), profile("Vst3", "/b")},
         "Only one connected folder is allowed for Vst3. Use Change folder to select a different location."},
        {"two enabled Custom", {profile("Custom", "/a"), profile("Custom", "/b")}, ""},
        {"one enabled and one disabled Vst3", {profile("Vst3", "/a"), profile("Vst3", "/b", false)}, ""},
        {"two preferred Custom", {profile("Custom", "/a", true, true), profile("Custom", "/b", false, true)},
         "Only one preferred install folder is allowed for Custom."},
        {"preferred before connected within one profile", {profile("Clap", "/a", true, true), profile("Clap", "/b", true, true)},
         "Only one preferred install folder is allowed for Clap."},
        {"first profile's blank name beats a later duplicate",
         {profile("Vst3", "/a", true, false, "id", " "), profile("Vst3", "/b")}, kIncomplete},
        {"an earlier duplicate is reported before a later blank",
         {profile("Vst2", "/a"), profile("Vst2", "/b"), profile("Vst3", "/c", true, false, "")},
         "Only one connected folder is allowed for Vst2. Use Change folder to select a different location."},
    };
    for (const auto& c : cases) {
        auto valid = validate_destination_profiles(c.profiles);
        // Wrapped in a std::string so that the text is tested for being empty and not the pointer
        // for being null.
        if (std::string(c.sentence).empty()) {
            // The error is read only from a refused result; an accepted one has none.
            EXPECT_TRUE(valid) << c.name << ": " << (valid ? "" : valid.error());
        } else {
            // Stops the test here, because the next line would otherwise read an error from an
            // accepted result.
            ASSERT_FALSE(valid) << c.name;
            EXPECT_EQ(valid.error(), c.sentence) << c.name;
        }
    }
}

// A second enabled Vst3 folder breaks the one-folder rule. The check has to finish before any file
// is opened, so both the old bytes and the absence of a .tmp file are tested.
TEST_F(RecordsFixture, FailedValidationWritesNothing) {
    ASSERT_TRUE(write_destination_profiles(app_data, {profile("Vst3", "/a")}));
    std::string before = read_file(app_data / "destinations.json");
    auto refused = write_destination_profiles(app_data, {profile("Vst3", "/a"), profile("Vst3", "/b")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_file(app_data / "destinations.json"), before);
    EXPECT_FALSE(fs::exists_nofollow(app_data / "destinations.json.tmp"));
}

// A file that breaks the rules must still load, so that its content can be shown and corrected. It
// holds two enabled Vst3 folders, leaves out preferred_install in the first, which then reads as
// false, and has an unknown key in the second, which is ignored. Saving the same list is refused.
TEST_F(RecordsFixture, ReadingDoesNotValidate) {
    write_file(app_data / "destinations.json",
               R"([{"id":"a","name":"A","format":"Vst3","path":"/a","enabled":true},)"
               R"({"id":"b","name":"B","format":"Vst3","path":"/b","enabled":true,"preferred_install":false,"extra":1}])");
    auto read = read_destination_profiles(app_data);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_FALSE((*read)[0].preferred_install);
    EXPECT_FALSE(write_destination_profiles(app_data, *read));
}

// The reader's message reaches the caller word for word, with its position. In "[] x" the stray x
// is the fourth character, hence column 4. The byte 0xFF never occurs in UTF-8, so that file is
// refused as text, with no line or column given.
TEST_F(RecordsFixture, DamagedProfileFilesFailWithTheReadersText) {
    struct Case {
        const char* bytes;
        const char* error;
    } cases[] = {
        {R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"[\"\xff\"]", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        // Replaces the previous case's bytes, so one file name serves the whole table.
        write_file(app_data / "destinations.json", c.bytes);
        auto read = read_destination_profiles(app_data);
        ASSERT_FALSE(read) << c.bytes;
        EXPECT_EQ(read.error(), c.error) << c.bytes;
    }
}

TEST_F(RecordsFixture, OnlyAMissingFileReadsAsEmpty) {
    // A record that exists but cannot be looked at must fail the read, or a later save would
    // replace what could not be read.
    fs::set_fault_hook([](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Status && path.filename() != "absent") return make_windows_io_error(5, "Access is denied.");
        return std::nullopt;
    });
    auto profiles = read_destination_profiles(app_data);
    auto inventory = read_inventory(app_data);
    ASSERT_FALSE(profiles);
    ASSERT_FALSE(inventory);
    // The text is the system message followed by the error number in brackets.
    EXPECT_EQ(profiles.error(), "Access is denied. (os error 5)");
    EXPECT_EQ(inventory.error(), "Access is denied. (os error 5)");
}

// The save fails at its last step, after the new content has been prepared, and must leave the old
// record as it was.
TEST_F(RecordsFixture, FailedReplacementKeepsTheOldRecord) {
    ASSERT_TRUE(write_inventory(app_data, {plugin_entry("/a/Synth.vst3")}));
    std::string before = read_file(app_data / "inventory.json");
    // Only the rename fails; creating and writing the temporary file still work, so the save gets
    // as far as the replacement.
    fs::set_fault_hook([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Rename) return make_windows_io_error(32, "The process cannot access the file.");
        return std::nullopt;
    });
    auto written = write_inventory(app_data, {});
    fs::set_fault_hook({});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "The process cannot access the file. (os error 32)");
    // Had the save gone through, the file would now hold "[]".
    EXPECT_EQ(read_file(app_data / "inventory.json"), before);
}

// The storage layer neither sorts nor normalises: the /z entry stays ahead of /a, an unknown
// architecture is kept, and a status text other than the usual one is stored as it is.
TEST_F(RecordsFixture, InventoryIsStoredUnchangedAndInOrder) {
    auto second = plugin_entry("/z/Later.dll");
    second.format = PluginFormat::Vst2;
    second.architecture = Architecture::Unknown;
    // Covers a missing optional next to one that is set, since the other entry has a catalog ID
    // but no module digest.
    second.catalog_id.reset();
    second.module_sha256 = std::string(64, 'b');
    second.status = "something else";
    std::vector<PluginEntry> entries = {second, plugin_entry("/a/Synth.vst3")};
    ASSERT_TRUE(write_inventory(app_data, entries));
    std::string first_bytes = read_file(app_data / "inventory.json");
    // Saving an equal list again must give identical bytes, so the output depends on nothing but
    // the entries.
    ASSERT_TRUE(write_inventory(app_data, entries));
    EXPECT_EQ(read_file(app_data / "inventory.json"), first_bytes);
    // Checks only the start of the file: the first entry's place, its leading keys and the indent.
    // The read below covers the other fields.
    EXPECT_TRUE(first_bytes.starts_with("[\n  {\n    \"path\": \"/z/Later.dll\",\n    \"format\": \"Vst2\",\n"
                                        "    \"architecture\": \"Unknown\",\n"));
    EXPECT_FALSE(first_bytes.ends_with("\n"));
    auto read = read_inventory(app_data);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, entries);
}

// JSON text has to be valid UTF-8, so a path with the byte 0xFF cannot be stored. The save fails
// as a whole instead of dropping or altering the entry, and no record file appears.
TEST_F(RecordsFixture, InventoryWithInvalidUtf8PathIsNotWritten) {
    auto written = write_inventory(app_data, {plugin_entry("/a/bad\xff.dll")});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists_nofollow(app_data / "inventory.json"));
}

// The list itself is complete after two characters; the a behind it is the third, hence column 3.
TEST_F(RecordsFixture, DamagedInventoryFailsWithTheReadersText) {
    write_file(app_data / "inventory.json", "[]a");
    auto read = read_inventory(app_data);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "trailing characters at line 1 column 3");
}

}  // namespace
}  // namespace kb::scanner
