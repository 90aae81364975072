// preview_folder_change, apply_folder_change and the recovering loads through the driver, on
// real folders with real managed installs and restore packages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_move.hpp"
#include "folder_change/saved_plans.hpp"
#include "model/folder_change_json.hpp"
#include "platform/system.hpp"
#include "support/driver_session.hpp"
#include "support/move_fixture.hpp"

namespace kb::folder_change {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using test::MoveFixture;

// The sentences must match the driver's text byte for byte, because the tests compare whole
// warning lists. This one opens the list both after a preview and after a finished move.
const std::string kDaw = "Close your DAW before moving plugins, then add the new folder in its plugin settings and rescan.";
// The leading 1 is a count: it fits the undisturbed fixture, whose old folder holds three recorded
// files and one loose file. A test that adds files to the old folder can't reuse this text.
const std::string kRetained =
    "1 untracked or excluded file(s) stay in the original folder. The old folder stays saved as a disconnected location. "
    "Your DAW may still need its old path for those external files.";
const std::string kFuture = "Changing the folder for future installs does not move or delete any existing files.";

// GoogleTest builds this object anew for every test, so a test may delete backups or overwrite
// settings in `fx` without disturbing the next one.
struct FolderChangeCommands : ::testing::Test {
    MoveFixture fx;

    // Sends the requests as one driver session and returns the answers in request order. The id of
    // a request is its index, and the answers are looked up by that id, so the order in which they
    // arrive doesn't matter.
    std::vector<Json> drive(const std::vector<std::pair<std::string, Json>>& requests) {
        std::vector<Json> lines;
        for (std::size_t i = 0; i < requests.size(); ++i)
            lines.push_back(Json{{"id", i}, {"cmd", requests[i].first}, {"args", requests[i].second}});
        auto run = test::run_driver(lines);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::vector<Json> answers;
        for (std::size_t i = 0; i < requests.size(); ++i) answers.push_back(run.answers[static_cast<int>(i)]);
        return answers;
    }
    // One session for one command, so consecutive calls share only what is on disk. That shows
    // that plans, journals and settings survive from one run to the next.
    Json one(const std::string& cmd, const Json& args = Json::object()) { return drive({{cmd, args}})[0]; }
    // Returns the whole answer, either `ok` or an error, so the same helper serves the refusal
    // tests through `error_of`.
    Json preview(const std::string& new_path) { return one("preview_folder_change", {{"profileId", "vst3-main"}, {"newPath", new_path}}); }
    // The driver reports resolved paths, which differ from the fixture's when a parent folder is a
    // link. `stdfs::canonical` throws for a path that doesn't exist, so pass only existing
    // folders.
    std::string canonical(const stdfs::path& path) const { return stdfs::canonical(path).string(); }
};

TEST_F(FolderChangeCommands, PreviewListsPluginsFilesAndWarningsAndSavesThePlan) {
    Json answer = preview(fx.new_folder().string());
    // Has to stop the test on failure: `plan` below is a const reference, and looking up a missing
    // key in a const Json is undefined.
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const Json& plan = answer["ok"];
    std::string id = plan["plan_id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The id doubles as the name of the plan file. The apply tests rely on this when they read,
    // rewrite or look for the plan on disk.
    EXPECT_TRUE(stdfs::exists(fx.app_data() / "folder-change-plans" / (id + ".json")));
    EXPECT_EQ(plan["source_path"], canonical(fx.old_folder()));
    EXPECT_EQ(plan["destination_path"], canonical(fx.new_folder()));
    EXPECT_EQ(plan["format"], "Vst3");
    EXPECT_EQ(plan["plugins"], Json::parse(R"([{"plugin_id":"delay","name":"Delay","file_count":1},
                                              {"plugin_id":"synth","name":"Synth","file_count":2}])"));
    EXPECT_EQ(plan["needs_backup_plugins"], Json::array());
    EXPECT_EQ(plan["file_count"], 3);
    // 49 bytes over the three recorded files. 18 is the length of "delay module bytes" and of
    // "synth module bytes"; the remaining file of the bundle has 13.
    EXPECT_EQ(plan["total_bytes"], 18 + 13 + 18);
    EXPECT_EQ(plan["retained_file_count"], 1);
    EXPECT_EQ(plan["can_move"], true);
    EXPECT_EQ(plan["blockers"], Json::array());
    EXPECT_EQ(plan["warnings"], (Json{kDaw, kRetained, kFuture}));
}

TEST_F(FolderChangeCommands, PreviewBlockersComeSortedAndDeduplicated) {
    test::write_file(fx.new_folder() / "Delay.dll", "someone else's");
    stdfs::create_directories(fx.new_folder() / "Synth.vst3");
    test::write_file(fx.old_folder() / "Synth.vst3" / "Contents" / "extra.txt", "unrecorded");
    // Without restore packages neither plugin is eligible. The clashing targets and the unrecorded
    // file set up above then yield no blocker of their own, as the next test shows by keeping the
    // packages.
    stdfs::remove_all(fx.app_data() / "package-backups");
    Json answer = preview(fx.new_folder().string());
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const Json& plan = answer["ok"];
    EXPECT_EQ(plan["needs_backup_plugins"], (Json{"delay", "synth"}));
    EXPECT_EQ(plan["plugins"], Json::parse(R"([{"plugin_id":"delay","name":"Delay","file_count":0},
                                              {"plugin_id":"synth","name":"Synth","file_count":0}])"));
    const std::string backup =
        " needs a verified restore package matching every recorded file before it can move. Save its current reviewed "
        "local backup and preview again. Modified or externally replaced files stay untouched.";
    // Sorted by text, so the general sentence falls between the two plugins. Synth has two
    // recorded files but gets a single line.
    EXPECT_EQ(plan["blockers"], (Json{"Delay" + backup, "No eligible files from completed Kestrelbloom installations were found in this folder.",
                                      "Synth" + backup}));
    EXPECT_EQ(plan["can_move"], false);
    // With nothing eligible, everything in the old folder stays: the three recorded files, the
    // loose one and extra.txt make 5.
    EXPECT_EQ(plan["retained_file_count"], 5);
}

TEST_F(FolderChangeCommands, PreviewBlocksTargetsThatExistAndBundlesWithUnrecordedFiles) {
    test::write_file(fx.new_folder() / "Delay.dll", "someone else's");
    // An empty folder under the bundle's name is enough to block, since bundles are not merged.
    stdfs::create_directories(fx.new_folder() / "Synth.vst3");
    test::write_file(fx.old_folder() / "Synth.vst3" / "Contents" / "extra.txt", "unrecorded");
    Json plan = preview(fx.new_folder().string())["ok"];
    // Again in byte order: "The bundle" comes before "The new", and the capital D of Delay.dll
    // before the small t of "the bundle".
    EXPECT_EQ(plan["blockers"],
              (Json{"The bundle Synth.vst3 contains unrecorded files. It must stay intact in the original folder.",
                    "The new folder already contains Delay.dll. No existing files will be overwritten.",
                    "The new folder already contains the bundle Synth.vst3. Existing bundles are never merged or overwritten."}));
    EXPECT_EQ(plan["can_move"], false);
    // These blockers forbid the move but leave the plugins eligible, so their files are still
    // counted. The unrecorded extra.txt is not among the 3.
    EXPECT_EQ(plan["file_count"], 3);
}

TEST_F(FolderChangeCommands, ANameThatIsNoTextBlocksThePreviewAndNamesItsFolder) {
    // Listed under any other name, the file would be planned and kept as one it is not.
    for (const stdfs::path& folder : {fx.old_folder(), fx.old_folder() / "Synth.vst3" / "Contents"}) {
        SCOPED_TRACE(folder.string());
#ifdef _WIN32
        // Windows names are UTF-16: an unpaired surrogate is what is not text there.
        const stdfs::path stray = folder / (std::wstring(L"Stray ") + wchar_t(0xD800) + L".txt");
#else
        // The byte 0xff occurs in no valid UTF-8 text. The escape ends at the dot, because a dot
        // is not a hexadecimal digit.
        const stdfs::path stray = folder / "Stray \xff.txt";
#endif
        test::write_file(stray, "a name with a byte that is not UTF-8");
        Json plan = preview(fx.new_folder().string())["ok"];
        EXPECT_EQ(plan["blockers"],
                  (Json{"No eligible files from completed Kestrelbloom installations were found in this folder.",
                        "The folder " + canonical(folder) +
                            " contains an item whose name is not valid Unicode text. Rename it, then preview again."}));
        EXPECT_EQ(plan["can_move"], false);
        // Removed before the next round, so that each preview meets one stray name and the blocker
        // names the right folder.
        stdfs::remove(stray);
    }
    // The same folders without the stray files can move, so the names alone caused the blockers.
    EXPECT_EQ(preview(fx.new_folder().string())["ok"]["can_move"], true);
}

TEST_F(FolderChangeCommands, Refusals) {
    // The trailing slash makes the text differ from the saved path, yet it still counts as the
    // same folder.
    EXPECT_EQ(test::error_of(preview(fx.old_folder().string() + "/")), "Choose a different folder; this is already the saved location.");
    EXPECT_EQ(test::error_of(one("preview_folder_change", {{"profileId", "nope"}, {"newPath", fx.new_folder().string()}})),
              "The saved folder is no longer available.");
    std::string id = preview(fx.new_folder().string())["ok"]["plan_id"];
    std::vector<Json> answers{
        one("apply_folder_change", {{"planId", id}, {"mode", "nonsense"}, {"confirmed", false}}),
        one("apply_folder_change", {{"planId", id}, {"mode", "Move-Managed"}, {"confirmed", true}}),
        one("apply_folder_change", {{"planId", id.substr(1)}, {"mode", "future-only"}, {"confirmed", true}}),
    };
    // This request has both an unknown mode and no confirmation. The answer shows that
    // confirmation is checked first.
    EXPECT_EQ(test::error_of(answers[0]), "Changing a folder or moving plugins requires explicit confirmation.");
    // Modes are matched with their exact case: "Move-Managed" is not "move-managed".
    EXPECT_EQ(test::error_of(answers[1]), "Choose how to change the folder.");
    EXPECT_EQ(test::error_of(answers[2]), "The folder-change preview is invalid. Preview the change again.");

    // An expired plan: 901 seconds old.
    stdfs::path plan_file = fx.app_data() / "folder-change-plans" / (id + ".json");
    // The three refusals above left the plan file in place. Rewriting its creation time saves the
    // test from waiting for the expiry.
    auto plan = parse_saved_folder_change_plan(test::read_file(plan_file));
    ASSERT_TRUE(plan);
    plan->created_at = *sys::unix_time_seconds() - 901;
    test::write_file(plan_file, serialize_saved_plan_pretty(*plan));
    EXPECT_EQ(test::error_of(one("apply_folder_change", {{"planId", id}, {"mode", "future-only"}, {"confirmed", true}})),
              "This preview expired. Preview the folder change again.");
    // Young enough to pass the expiry check, so the next refusal comes from the changed settings.
    // The distance to the refused 901 seconds leaves about ten seconds for the steps in between.
    plan->created_at = *sys::unix_time_seconds() - 890;
    test::write_file(plan_file, serialize_saved_plan_pretty(*plan));
    // Settings saved after the preview.
    ASSERT_TRUE(one("save_destination_profiles", {{"profiles", Json::array()}}).contains("ok"));
    EXPECT_EQ(test::error_of(one("apply_folder_change", {{"planId", id}, {"mode", "future-only"}, {"confirmed", true}})),
              "Your folders or installation history changed. Preview this folder change again.");
}

TEST_F(FolderChangeCommands, FutureOnlyChangesTheSettingsAndNoFile) {
    std::string id = preview(fx.new_folder().string())["ok"]["plan_id"];
    // One driver each: an asynchronous apply would otherwise overlap the next request.
    Json args{{"planId", id}, {"mode", "future-only"}, {"confirmed", true}};
    // A braced list is evaluated from left to right, so the second apply meets a plan already used
    // up by the first, and the load comes last.
    std::vector<Json> answers{one("apply_folder_change", args), one("apply_folder_change", args), one("load_destination_profiles")};
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
    const Json& result = answers[0]["ok"];
    EXPECT_EQ(result["moved_files"], 0);
    // Nothing moves in this mode, so the three recorded files count as retained together with the
    // loose one.
    EXPECT_EQ(result["retained_source_files"], 4);
    EXPECT_EQ(result["source_retained"], true);
    // Braces around a single string make a Json array of one element, which is the shape of the
    // warnings.
    EXPECT_EQ(result["warnings"], (Json{"Existing plugins were left in the previous folder. Use Switch back from Previous "
                                        "locations to make it the connected folder for this format again."}));
    // The old profile stays, neither enabled nor preferred, and the CLAP profile is untouched. The
    // new one is appended with an id built from the plan id and the resolved path, while the
    // others keep their path as saved.
    Json expected_profiles = Json::array({
        {{"id", "vst3-main"}, {"name", "VST3"}, {"format", "Vst3"}, {"path", fx.old_folder().string()}, {"enabled", false}, {"preferred_install", false}},
        {{"id", "clap-main"}, {"name", "CLAP"}, {"format", "Clap"}, {"path", (fx.root() / "plugins" / "CLAP").string()}, {"enabled", true}, {"preferred_install", true}},
        {{"id", "folder-change-" + id}, {"name", "VST3"}, {"format", "Vst3"}, {"path", canonical(fx.new_folder())}, {"enabled", true}, {"preferred_install", true}},
    });
    EXPECT_EQ(result["profiles"], expected_profiles);
    EXPECT_EQ(answers[2]["ok"], expected_profiles);
    // The first apply removed the plan file, so a repeated request fails on reading it and can't
    // change the settings twice.
    EXPECT_NE(test::error_of(answers[1]).find("Folder change could not finish: No such file or directory (os error 2)."), std::string::npos);
    // The history must still point to the old folder, because the installed files are still there.
    EXPECT_EQ(fx.settings().history, fx.initial_settings().history);
    EXPECT_EQ(MoveFixture::files_below(fx.new_folder()), (std::map<std::string, std::string>{}));
    EXPECT_EQ(MoveFixture::files_below(fx.old_folder()).size(), 4u);
}

TEST_F(FolderChangeCommands, MoveManagedBringsTheRecordedFilesAndTheHistoryAlong) {
    std::string id = preview(fx.new_folder().string())["ok"]["plan_id"];
    // The order in the braces matters here too: the history is loaded after the move and must name
    // the new folder.
    std::vector<Json> answers{one("apply_folder_change", {{"planId", id}, {"mode", "move-managed"}, {"confirmed", true}}),
                              one("load_install_history")};
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
    const Json& result = answers[0]["ok"];
    EXPECT_EQ(result["moved_files"], 3);
    EXPECT_EQ(result["retained_source_files"], 1);
    EXPECT_EQ(result["source_retained"], true);
    EXPECT_EQ(result["warnings"],
              (Json{kDaw, kRetained, kFuture,
                    "The old folder is disconnected in Kestrelbloom. Keep its DAW search path if it still contains plugins "
                    "that were not moved."}));
    EXPECT_EQ(MoveFixture::files_below(fx.new_folder()), MoveFixture::managed_files());
    EXPECT_EQ(MoveFixture::files_below(fx.old_folder()), MoveFixture::loose_files());
    // The folders of the moved bundle go as well once they are empty; only the loose file remains.
    EXPECT_EQ(MoveFixture::folders_below(fx.old_folder()), std::vector<std::string>{});
    ASSERT_TRUE(answers[1].contains("ok"));
    for (const Json& record : answers[1]["ok"]) EXPECT_EQ(record["destination_root"], canonical(fx.new_folder()));
    EXPECT_FALSE(stdfs::exists(fx.app_data() / "folder-change-plans" / (id + ".json")));
    EXPECT_FALSE(stdfs::exists(journal_path(fx.app_data())));
}

// A journal as a crash leaves it, written by hand.
Journal journal_for(const MoveFixture& fx, const std::string& plan_id, const std::string& phase) {
    // Reads the plan back from disk, so a preview must have saved it first. The staging folder and
    // the lists of intended and created files are left for the caller to fill in.
    auto plan = load_saved_folder_change_plan(fx.app_data(), plan_id);
    EXPECT_TRUE(plan) << plan.error();
    Journal journal;
    journal.phase = phase;
    journal.plan = *plan;
    // The target settings are computed just as for a real move, with the same `true` that
    // `move_managed` records below. Recovery compares the saved settings with them.
    journal.new_state = *compute_folder_change_settings(*plan, true);
    journal.move_managed = true;
    return journal;
}

TEST_F(FolderChangeCommands, ACopyingJournalIsRolledBackByTheIdentityProof) {
    std::string id = preview(fx.new_folder().string())["ok"]["plan_id"];
    Journal journal = journal_for(fx, id, "copying");
    stdfs::path staging = private_staging_folder(stdfs::canonical(fx.new_folder()), journal);
    journal.temporary_directory = staging.string();
    // Delay.dll: staged and linked by the move. The synth module: staged, but the file at its
    // final name is the user's own, not a link of the staged copy.
    test::write_file(staging / "Delay.dll", "delay module bytes");
    // A hard link shares the identity of the staged copy, which proves that the move itself put
    // this file there.
    stdfs::create_hard_link(staging / "Delay.dll", fx.new_folder() / "Delay.dll");
    const std::string module = "Synth.vst3/Contents/x86_64-win/Synth.vst3";
    test::write_file(staging / module, "synth module bytes");
    // Same bytes as the staged copy, but a separate file. A rollback that compared only contents
    // would delete the user's file here.
    test::write_file(fx.new_folder() / module, "synth module bytes");
    // `intended` names both files, so it can't decide alone what may be deleted; `created` holds
    // just the one that was linked.
    journal.intended = {"Delay.dll", module};
    journal.created = {"Delay.dll"};
    test::write_file(journal_path(fx.app_data()), serialize_folder_change_journal_pretty(journal));

    Json loaded = one("load_destination_profiles");
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
    EXPECT_FALSE(stdfs::exists(journal_path(fx.app_data())));
    EXPECT_FALSE(stdfs::exists(staging));
    // Delay.dll is gone and the user's module stays, although the journal had intended to write
    // that name.
    EXPECT_EQ(MoveFixture::files_below(fx.new_folder()), (std::map<std::string, std::string>{{module, "synth module bytes"}}));
    EXPECT_EQ(fx.settings(), fx.initial_settings());
    EXPECT_EQ(MoveFixture::files_below(fx.old_folder()).size(), 4u);
}

TEST_F(FolderChangeCommands, AMetadataJournalMatchingNeitherStateStaysWithItsSentence) {
    std::string id = preview(fx.new_folder().string())["ok"]["plan_id"];
    Journal journal = journal_for(fx, id, "metadata");
    test::write_file(journal_path(fx.app_data()), serialize_folder_change_journal_pretty(journal));
    State changed = fx.initial_settings();
    // One extra profile is enough: the settings now equal neither the state before the move nor
    // the journal's new state, so recovery can't tell which way to go.
    changed.profiles.push_back(DestinationProfile{"vst2", "VST2", "Vst2", (fx.root() / "VST2").string(), true, true});
    fx.write_settings(changed);
    const std::string kSentence = "The folder-change recovery settings changed. Files were retained for review.";
    // Three separate sessions get the same sentence, so a refused recovery doesn't clear the way
    // for the next command. The preview is held back as well.
    std::vector<Json> answers{one("load_destination_profiles"), one("load_install_history"),
                              preview(fx.new_folder().string())};
    for (const Json& answer : answers) EXPECT_EQ(test::error_of(answer), kSentence);
    EXPECT_TRUE(stdfs::exists(journal_path(fx.app_data())));
    // The user's later settings must survive: neither state of the journal may be written over
    // them.
    EXPECT_EQ(fx.settings(), changed);
}

TEST_F(FolderChangeCommands, AJournalThatIsNotJsonBlocksEveryLoad) {
    // The brace is column 1 and the n is column 2, where a quoted key would have to start. This is
    // the position in the expected sentence.
    test::write_file(journal_path(fx.app_data()), "{not json");
    auto answers = drive({{"load_destination_profiles", Json::object()}, {"load_install_history", Json::object()}});
    // `rfind` with position 0 matches only at the start, so this checks a prefix and allows
    // further text after it.
    for (const Json& answer : answers)
        EXPECT_EQ(test::error_of(answer).rfind("Folder change could not finish: key must be a string at line 1 column 2", 0), 0u)
            << answer.dump();
}

}  // namespace
}  // namespace kb::folder_change
