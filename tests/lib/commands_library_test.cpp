// The library commands through the driver, on real folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/install_records_json.hpp"
#include "model/json_reader.hpp"
#include "platform/fs.hpp"
#include "support/driver_session.hpp"
#include "support/temp_dir.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

using Json = nlohmann::json;
using test::error_of;

// Sends the library commands to the driver and checks their answers and the files they leave in a
// temporary app data folder. The main path scans a folder, matches the entries against a catalog,
// then stores, reloads and diagnoses the matched entries. Other tests plant damaged files, hold
// the mutation lock or set environment variables before the driver starts. Answers keep their "ok"
// or "err" member, so each test states which one it expects.
constexpr const char* kBusy =
    "Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. "
    "lock acquisition failed because the operation would block";

// Builds just enough of a PE file for the scanner to read the target machine: the MZ mark, the
// offset of the PE header and the machine field. The result is 192 bytes long.
std::string pe_image(std::uint16_t machine) {
    // The zero fill matters: it supplies the two zero bytes after "PE" and the upper bytes of the
    // header offset.
    std::string bytes(0x80 + 64, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The header offset at 0x3C is a little-endian number, so this one byte makes it 0x80, where
    // "PE" is placed.
    bytes[0x3C] = static_cast<char>(0x80);
    bytes[0x80] = 'P';
    bytes[0x81] = 'E';
    // The machine is stored low byte first: 0x8664 puts 0x64 at 0x84 and 0x86 at 0x85.
    bytes[0x84] = static_cast<char>(machine & 0xFF);
    bytes[0x85] = static_cast<char>(machine >> 8);
    return bytes;
}

// Each test starts with empty app data, so a load finds only what that test saved or planted. dir
// comes first because the two members after it are built from it.
struct LibraryCommands : ::testing::Test {
    test::TempDir dir;
    test::ScopedUserFolders folders{dir.path()};
    fs::Path app_data = dir / "appdata" / "com.kestrelbloom.manager";

    // Sends the requests in order and returns each answer (its "ok" or "err" member) by position.
    std::vector<Json> drive(const std::vector<std::pair<std::string, Json>>& requests,
                            const std::vector<std::string>& environment = {}) {
        std::vector<Json> lines;
        // The position doubles as the id, which is how the answers are picked out again below.
        for (std::size_t i = 0; i < requests.size(); ++i)
            lines.push_back(Json{{"id", i}, {"cmd", requests[i].first}, {"args", requests[i].second}});
        auto run = test::run_driver(lines, {}, environment);
        // A refused command is still an answer, so the driver must exit with 0 even when tests
        // expect errors. EXPECT is used because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::vector<Json> answers;
        for (std::size_t i = 0; i < requests.size(); ++i) answers.push_back(run.answers[static_cast<int>(i)]);
        return answers;
    }
};

TEST_F(LibraryCommands, ScanMatchPersistLoadDiagnose) {
    fs::Path library = dir / "library";
    test::write_file(library / "Delay.dll", pe_image(0x8664));
    // A VST3 bundle whose module is plain text and has no PE header.
    test::write_file(library / "Synth.vst3" / "Contents" / "x86_64-win" / "Synth.vst3", "module");

    auto scanned = drive({{"scan_folder", {{"path", test::text_of(library)}}}});
    ASSERT_TRUE(scanned[0].contains("ok")) << scanned[0].dump();
    // A reference into scanned, which therefore must not be reassigned while entries is in use.
    const Json& entries = scanned[0]["ok"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["path"], test::text_of(library / "Delay.dll"));
    EXPECT_EQ(entries[0]["format"], "Vst2");
    EXPECT_EQ(entries[0]["architecture"], "X64");
    EXPECT_EQ(entries[0]["status"], "recognized");
    EXPECT_EQ(entries[0]["module_sha256"], nullptr);
    EXPECT_EQ(entries[1]["format"], "Vst3");
    // The module's contents cannot give an architecture, so X64 has to come from the x86_64-win
    // folder name.
    EXPECT_EQ(entries[1]["architecture"], "X64");
    EXPECT_TRUE(entries[1]["module_sha256"].is_string());

    // The scanned hash of Delay.dll is used both for the plugin and for its release r7. The first
    // gives the fingerprint match, the second the release id and version 1.4. Synth is absent, so
    // it stays unknown.
    Json catalog = Json::array({
        {{"id", "delay"}, {"name", "Delay"}, {"formats", {"Vst2"}}, {"fingerprints", {entries[0]["sha256"]}},
         {"releases", {{{"releaseId", "r7"}, {"version", "1.4"}, {"fingerprints", {{{"format", "Vst2"}, {"sha256", entries[0]["sha256"]}}}}}}}},
    });
    // The only saved folder is for Vst3 and lies elsewhere. Both scanned files are outside it, yet
    // one outside-saved-folder issue is expected, as no folder is saved for Vst2.
    Json profiles = Json::array({{{"id", "v3"}, {"name", "VST3"}, {"format", "Vst3"}, {"path", test::text_of(dir / "elsewhere")},
                                  {"enabled", true}, {"preferred_install", true}}});
    auto answers = drive({
        {"match_catalog", {{"entries", entries}, {"catalog", catalog}}},
        {"load_inventory", Json::object()},
    });
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
    // Copied and not referenced, because answers is assigned anew below while matched is still
    // needed.
    const Json matched = answers[0]["ok"];
    EXPECT_EQ(matched[0]["catalog_id"], "delay");
    EXPECT_EQ(matched[0]["match_method"], "fingerprint");
    EXPECT_EQ(matched[0]["release_id"], "r7");
    EXPECT_EQ(matched[0]["installed_version"], "1.4");
    EXPECT_EQ(matched[1]["status"], "unknown");
    // Loading before anything was stored gives an empty list, not an error.
    EXPECT_EQ(answers[1]["ok"], Json::array());

    answers = drive({
        {"persist_inventory", {{"entries", matched}}},
        {"load_inventory", Json::object()},
        {"diagnose_inventory", {{"entries", matched}, {"profiles", profiles}}},
        {"support_diagnostics", Json::object()},
    });
    EXPECT_EQ(answers[0]["ok"], nullptr) << answers[0].dump();
    EXPECT_EQ(answers[1]["ok"], matched);
    ASSERT_TRUE(answers[2].contains("ok")) << answers[2].dump();
    std::vector<std::string> codes;
    for (const auto& issue : answers[2]["ok"]) codes.push_back(issue["code"]);
    // The order of the issues is part of the check.
    EXPECT_EQ(codes, (std::vector<std::string>{"not-in-catalog", "outside-saved-folder"}));
    ASSERT_TRUE(answers[3].contains("ok")) << answers[3].dump();
    EXPECT_EQ(answers[3]["ok"]["inventory_count"], 2);
    EXPECT_EQ(answers[3]["ok"]["history_count"], 0);
    // Fixes the stored form: indented by two spaces, with path as the first member of an entry.
    EXPECT_TRUE(test::read_file(app_data / "inventory.json").starts_with("[\n  {\n    \"path\": "));
}

TEST_F(LibraryCommands, ScanOfAFileOrMissingPathIsNotADirectory) {
    test::write_file(dir / "file.dll", "x");
    // A file and a missing path get the same sentence, each with the path as it was sent.
    auto answers = drive({{"scan_folder", {{"path", test::text_of(dir / "file.dll")}}},
                          {"scan_folder", {{"path", test::text_of(dir / "absent")}}}});
    EXPECT_EQ(error_of(answers[0]), "scan path is not a directory: " + test::text_of(dir / "file.dll"));
    EXPECT_EQ(error_of(answers[1]), "scan path is not a directory: " + test::text_of(dir / "absent"));
}

TEST_F(LibraryCommands, ProfilesAreSavedValidatedAndLoaded) {
    // The second profile omits preferred_install, and the first path ends in a slash, to see how
    // both come back from storage.
    Json good = Json::array({{{"id", "a"}, {"name", "A"}, {"format", "Vst3"}, {"path", "/plugins/vst3/"}, {"enabled", true},
                              {"preferred_install", false}},
                             {{"id", "b"}, {"name", "B"}, {"format", "Custom"}, {"path", "/custom"}, {"enabled", true}}});
    // The same profile twice repeats the id as well as the format. The refusal speaks of the
    // format.
    Json twice = Json::array({good[0], good[0]});
    auto answers = drive({
        {"load_destination_profiles", Json::object()},
        {"save_destination_profiles", {{"profiles", good}}},
        {"save_destination_profiles", {{"profiles", twice}}},
        {"load_destination_profiles", Json::object()},
    });
    EXPECT_EQ(answers[0]["ok"], Json::array());
    EXPECT_EQ(answers[1]["ok"], nullptr) << answers[1].dump();
    EXPECT_EQ(error_of(answers[2]), "Only one connected folder is allowed for Vst3. Use Change folder to select a different location.");
    // The omitted preferred_install is loaded as false, while the trailing slash is kept as
    // entered. The refused save in between did not replace the stored profiles.
    Json expected = good;
    expected[1]["preferred_install"] = false;
    EXPECT_EQ(answers[3]["ok"], expected);
}

TEST_F(LibraryCommands, WritesAndTheProfileLoadWaitForNobodyWhenTheLockIsHeld) {
    // Planted so that load_inventory has a file to read while the lock is held.
    test::write_file(app_data / "inventory.json", "[]");
    auto lock = acquire_plugin_mutation_lock(app_data);
    ASSERT_TRUE(lock);
    auto answers = drive({
        {"persist_inventory", {{"entries", Json::array()}}},
        {"save_destination_profiles", {{"profiles", Json::array({{{"id", ""}, {"name", ""}, {"format", "x"}, {"path", ""}, {"enabled", true}}})}}},
        {"load_destination_profiles", Json::object()},
        {"load_inventory", Json::object()},
    });
    EXPECT_EQ(error_of(answers[0]), kBusy);
    // The profile sent is blank and has an unknown format, but the answer is still busy, so the
    // lock comes before validation.
    EXPECT_EQ(error_of(answers[1]), kBusy);
    EXPECT_EQ(error_of(answers[2]), kBusy);
    EXPECT_EQ(answers[3]["ok"], Json::array());
    EXPECT_FALSE(fs::exists_nofollow(app_data / "destinations.json"));
}

TEST_F(LibraryCommands, DamagedHistoryFailsDiagnosisAndDiagnostics) {
    const std::string damaged = "[{\"transaction_id\": 5}]";
    test::write_file(app_data / "install-history.json", damaged);
    // The expected text comes from the same parser, so the test checks that the commands pass the
    // reader's error on unchanged and does not depend on its wording. The damage is a number where
    // transaction_id should be text.
    std::string reader_text = json_error_to_text(parse_install_history(damaged).error());
    auto answers = drive({
        {"diagnose_inventory", {{"entries", Json::array()}, {"profiles", Json::array()}}},
        {"support_diagnostics", Json::object()},
        {"export_support_diagnostics", {{"destination", test::text_of(dir / "out.json")}}},
    });
    EXPECT_EQ(error_of(answers[0]), reader_text);
    EXPECT_EQ(error_of(answers[1]), reader_text);
    EXPECT_EQ(error_of(answers[2]), reader_text);
    // The history is read before the export is written, so a failure leaves no partial file.
    EXPECT_FALSE(fs::exists_nofollow(dir / "out.json"));
}

TEST_F(LibraryCommands, ExportWritesTheSummaryOnlyToJsonFiles) {
    // The two destinations differ only in their extension, so the first refusal can only be due to
    // that.
    auto answers = drive({
        {"export_support_diagnostics", {{"destination", test::text_of(dir / "out.txt")}}},
        {"export_support_diagnostics", {{"destination", test::text_of(dir / "out.json")}}},
    });
    EXPECT_EQ(error_of(answers[0]), "Support diagnostics must be saved as a .json file.");
    EXPECT_EQ(answers[1]["ok"], nullptr) << answers[1].dump();
    Json file = Json::parse(test::read_file(dir / "out.json"));
    EXPECT_EQ(file["privacy"], "Local paths, file hashes, plugin names, usernames, and license data are excluded.");
    EXPECT_EQ(file["inventory_count"], 0);
}

TEST_F(LibraryCommands, FolderSuggestionsFollowTheProgramFilesVariables) {
    std::string documents = test::text_of(dir / "Documents");
    // Joined with the system's separator.
    const std::string sep(1, static_cast<char>(fs::Path::preferred_separator));
    // Both variables are set to different folders, to show that ProgramW6432 takes precedence over
    // ProgramFiles.
    auto standard = drive({{"plugin_folder_suggestions", Json::object()}}, {"ProgramW6432=/pf64", "ProgramFiles=/pf"});
    ASSERT_TRUE(standard[0].contains("ok")) << standard[0].dump();
    EXPECT_EQ(standard[0]["ok"][0]["path"], documents + sep + "VSTPlugins");
    EXPECT_EQ(standard[0]["ok"][1]["path"], "/pf64" + sep + "Common Files" + sep + "VST3");
    EXPECT_EQ(standard[0]["ok"][2]["title"], "Standard CLAP folder");

#ifndef _WIN32
    // A 64-bit Windows names ProgramW6432 for every process.
    auto plain = drive({{"plugin_folder_suggestions", Json::object()}}, {"ProgramFiles=/pf"});
    // With only ProgramFiles given, the suggestion falls back to it.
    EXPECT_EQ(plain[0]["ok"][1]["path"], "/pf" + sep + "Common Files" + sep + "VST3");
#endif
}

TEST_F(LibraryCommands, ComparisonAndPlansAnswerThroughTheDispatcher) {
    auto answers = drive({
        {"compare_collection",
         {{"installedIds", {"ABC"}},
          {"plugins", Json::array({{{"plugin_id", "abc"}, {"formats", {"VST3"}}, {"architectures", {"x64"}},
                                    {"visibility", "public"}, {"install_support", "automatic"}}})},
          {"profiles", Json::array()}}},
        {"plan_installations",
         {{"pluginIds", {"p"}},
          {"catalog", Json::array({{{"id", "p"}, {"name", "P"}, {"formats", {"Clap"}}, {"install_support", "automatic"}}})}}},
    });
    // The installed id is "ABC" and the plugin's is "abc", so ids are matched without regard to
    // case and the answer keeps the plugin's spelling. Both sides are parsed JSON, so member order
    // does not matter.
    EXPECT_EQ(answers[0]["ok"], Json::parse(R"([{"plugin_id":"abc","status":"installed","reason":"A recognized copy is already in your private inventory."}])"));
    // The catalog entry has no source address, so source_url is present but null. An automatic
    // plan still requires confirmation.
    EXPECT_EQ(answers[1]["ok"],
              Json::parse(R"([{"plugin_id":"p","plugin_name":"P","format":"Clap","action":"automatic-copy","destination_key":"user.clap","source_url":null,"requires_confirmation":true,"reason":"Validated package type can be copied after user confirmation."}])"));
}

}  // namespace
}  // namespace kb
