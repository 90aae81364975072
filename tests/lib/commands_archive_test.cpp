// The staging and archive commands through kestrelbloom-driver: a real ZIP picked by the user,
// staged, inspected, planned, extracted and discarded; the clean-ups; the plug-in lock held by
// this test process while the driver tries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "support/driver_session.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "transaction/install_history.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using test::error_of;
using test::names_in;

// The complete message, with the lock's own reason as its second sentence, because these tests
// compare for equality.
constexpr const char* kBusy =
    "Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. "
    "lock acquisition failed because the operation would block";
// The bundle folder and the module inside it share a name. The path serves as ZIP entry, as recipe
// path and as the place of the extracted file.
constexpr const char* kModule = "Synth.vst3/Contents/x86_64-win/Synth.vst3";

// Fixture in which the calls of one test go to the same running driver, while the test looks at
// the staging folder directly to see what each command did.
class ArchiveCommandsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedUserFolders folders{dir.path()};
    stdfs::path app_data = dir / "appdata" / "com.kestrelbloom.manager";
    stdfs::path staging = app_data / "staging";
    // Declared last so that it starts after folders has set the user folders; a driver started
    // earlier would not work in this temporary directory.
    test::DriverSession driver;

    // A package as the user picks it: a bundle, its module and a read-me, as a real ZIP.
    stdfs::path picked_package() {
        // The package lies outside staging, and its name contains a space that must survive into
        // the staged file name.
        stdfs::path zip = dir / "Downloads" / "Synth Pack.zip";
        stdfs::create_directories(zip.parent_path());
        // The order of the entries is relied on below: index 0 is the folder, 1 the module, 2 the
        // read-me. The contents add up to 40000 + 7 bytes.
        test::write_zip(zip, {test::zip_dir("Synth.vst3/"), test::zip_file(kModule, test::sample_content(40000), 8),
                              test::zip_file("Readme.txt", "read me")});
        return zip;
    }

    // The picked package put into staging by the command; its staged path.
    std::string stage(const stdfs::path& zip) {
        Json staged = driver.call("stage_selected_archive", {{"path", test::text_of(zip)}});
        // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
        // After a failure the caller receives an empty path.
        EXPECT_TRUE(staged.contains("ok")) << staged.dump();
        return staged.contains("ok") ? staged["ok"]["staged_path"].get<std::string>() : std::string();
    }
};

// Follows one package through the commands in the order a user meets them, each step taking the
// staged path that the first one returned.
TEST_F(ArchiveCommandsTest, StageInspectPlanExtractAndDiscard) {
    stdfs::path zip = picked_package();
    Json staged = driver.call("stage_selected_archive", {{"path", test::text_of(zip)}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    const Json& package = staged["ok"];
    const std::string sha = package["sha256"];
    EXPECT_EQ(package["source_url"], "local-user-selection");
    EXPECT_EQ(package["file_name"], "Synth Pack.zip");
    EXPECT_EQ(package["size"], stdfs::file_size(zip));
    const std::string staged_path = package["staged_path"];
    // The staged name is the digest, a hyphen and the original file name, so the digest can be
    // read from the path.
    EXPECT_EQ(staged_path, test::text_of(staging / (sha + "-Synth Pack.zip")));
    EXPECT_EQ(test::read_file(staged_path), test::read_file(zip));

    Json inspected = driver.call("inspect_archive", {{"path", staged_path}, {"recipePaths", {kModule}}});
    ASSERT_TRUE(inspected.contains("ok")) << inspected.dump();
    const Json& inspection = inspected["ok"];
    EXPECT_EQ(inspection["status"], "ready-for-plan");
    // The folder entry counts as an entry of its own but adds nothing to the uncompressed size,
    // which is the module's 40000 bytes plus 7 for the read-me.
    ASSERT_EQ(inspection["entries"].size(), 3u);
    EXPECT_EQ(inspection["entries"][0]["role"], "primary-plugin");
    EXPECT_EQ(inspection["entries"][2]["role"], "documentation-or-resource");
    EXPECT_EQ(inspection["primary_candidates"], Json({"Synth.vst3/"}));
    EXPECT_EQ(inspection["selected_paths"], Json({kModule}));
    EXPECT_EQ(inspection["total_uncompressed_size"], 40000 + 7);
    // Without recipe paths nothing is selected.
    EXPECT_EQ(driver.call("inspect_archive", {{"path", staged_path}})["ok"]["selected_paths"], Json::array());

    Json planned = driver.call("plan_archive", {{"path", staged_path}, {"destinationKey", "vst3"}});
    ASSERT_TRUE(planned.contains("ok")) << planned.dump();
    // Two steps for three entries: the read-me is left out of the plan. The folder is the primary
    // plug-in, and the module inside it is companion content that must keep its path.
    EXPECT_EQ(planned["ok"], Json::parse(R"([
        {"archive_path":"Synth.vst3/","role":"primary-plugin","action":"extract-to-staging","destination_key":"vst3",
         "requires_confirmation":true,
         "reason":"Extract only after review; the final copy remains a separate confirmed operation."},
        {"archive_path":"Synth.vst3/Contents/x86_64-win/Synth.vst3","role":"companion-content",
         "action":"extract-to-staging","destination_key":"vst3","requires_confirmation":true,
         "reason":"Preserve this companion path beside the primary plugin before any copy is approved."}])"));

    Json extracted = driver.call("extract_archive", {{"path", staged_path}});
    ASSERT_TRUE(extracted.contains("ok")) << extracted.dump();
    const Json& extraction = extracted["ok"];
    // The command answers with the resolved path, so the expected one goes through canonical() as
    // well; otherwise a link on the way to the temporary folder would fail the test.
    EXPECT_EQ(extraction["archive_path"], test::text_of(stdfs::canonical(staged_path)));
    // Unlike the plan, the extraction includes the read-me, and it lists files but not the folder
    // entry.
    EXPECT_EQ(extraction["files"], Json({kModule, "Readme.txt"}));
    EXPECT_EQ(extraction["total_uncompressed_size"], 40000 + 7);
    const stdfs::path root = extraction["extraction_root"].get<std::string>();
    // Each extraction gets a folder directly below staging/extracted, which lets the discard
    // remove it as a unit.
    EXPECT_EQ(root.parent_path(), stdfs::canonical(staging / "extracted"));
    EXPECT_EQ(test::read_file(root / kModule), test::sample_content(40000));
    EXPECT_EQ(test::read_file(root / "Readme.txt"), "read me");

    Json discarded = driver.call("discard_staged_package", {{"path", staged_path}});
    // The id is copied from the answer because the session assigns it. Comparing the whole object
    // shows that nothing besides a null result came back.
    EXPECT_EQ(discarded, Json({{"id", discarded["id"]}, {"ok", nullptr}}));
    EXPECT_FALSE(stdfs::exists(staged_path));
    EXPECT_FALSE(stdfs::exists(root));
    // Discarding takes away the ZIP and what was extracted from it, but leaves the shared parent
    // folder.
    EXPECT_EQ(names_in(staging), std::vector<std::string>{"extracted"});
}

// Neither ZIP here lies in staging: inspecting and planning accept such a path, whereas extracting
// does not.
TEST_F(ArchiveCommandsTest, ArchivesWithUnsafePathsArePlannedAsNothing) {
    stdfs::path zip = dir / "unsafe.zip";
    test::write_zip(zip, {test::zip_file("../escape.dll", "x"), test::zip_file("Synth.dll", "y")});
    Json inspected = driver.call("inspect_archive", {{"path", test::text_of(zip)}});
    ASSERT_TRUE(inspected.contains("ok")) << inspected.dump();
    EXPECT_EQ(inspected["ok"]["status"], "unsafe-paths");
    EXPECT_EQ(inspected["ok"]["unsafe_paths"], Json({"../escape.dll"}));
    // One unsafe entry empties the whole plan; the harmless Synth.dll beside it is not planned
    // either.
    EXPECT_EQ(driver.call("plan_archive", {{"path", test::text_of(zip)}, {"destinationKey", "vst2"}})["ok"], Json::array());

    // A file that cannot be read as a ZIP is an error, in contrast to the empty plan for a
    // readable ZIP with unsafe paths.
    test::write_file(dir / "text.zip", "not a zip archive");
    EXPECT_EQ(error_of(driver.call("plan_archive", {{"path", test::text_of(dir / "text.zip")}, {"destinationKey", "vst2"}})),
              "Could not read ZIP: invalid Zip archive: could not find central directory end");
}

TEST_F(ArchiveCommandsTest, ExtractionAndDiscardStayInsideStaging) {
    stdfs::path zip = picked_package();
    std::string staged_path = stage(zip);
    // The picked ZIP has the same bytes as its staged copy, so it is refused for its location
    // alone, and before the folder for extractions is created.
    EXPECT_EQ(error_of(driver.call("extract_archive", {{"path", test::text_of(zip)}})),
              "Extraction is limited to packages downloaded into Kestrelbloom staging.");
    EXPECT_FALSE(stdfs::exists(staging / "extracted"));

    // A staged name in a sub-folder of staging is not a staged package; the lock is free after.
    stdfs::path nested = staging / "sub" / stdfs::path(staged_path).filename();
    stdfs::create_directories(nested.parent_path());
    stdfs::copy_file(staged_path, nested);
    EXPECT_EQ(error_of(driver.call("discard_staged_package", {{"path", test::text_of(nested)}})),
              "Cleanup is limited to Kestrelbloom staging.");
    EXPECT_TRUE(stdfs::exists(nested));
    // The driver is still running at this point, so success here means that it released the lock
    // after the refusal and not by exiting.
    EXPECT_TRUE(acquire_plugin_mutation_lock(app_data));
}

TEST_F(ArchiveCommandsTest, CleanStagingNeedsConfirmationAndAnswersTheBytesItHeld) {
    std::string staged_path = stage(picked_package());
    ASSERT_TRUE(driver.call("extract_archive", {{"path", staged_path}}).contains("ok"));
    // The expected answer counts both forms of the package: the staged ZIP at its compressed size
    // and the extracted contents of 40007 bytes.
    const std::uint64_t held = stdfs::file_size(staged_path) + 40000 + 7;

    EXPECT_EQ(error_of(driver.call("clean_staging", {{"confirmed", false}})), "Staging cleanup requires confirmation.");
    EXPECT_TRUE(stdfs::exists(staged_path));

    Json cleaned = driver.call("clean_staging", {{"confirmed", true}});
    ASSERT_TRUE(cleaned.contains("ok")) << cleaned.dump();
    EXPECT_EQ(cleaned["ok"], held);
    // The cleaning empties the staging folder but keeps the folder itself, and a second run finds
    // nothing and answers 0.
    EXPECT_TRUE(stdfs::is_directory(staging));
    EXPECT_TRUE(names_in(staging).empty());
    EXPECT_EQ(driver.call("clean_staging", {{"confirmed", true}})["ok"], 0);
}

TEST_F(ArchiveCommandsTest, ABusyLockFailsTheLockingCommandsBeforeAnythingChanges) {
    std::string staged_path = stage(picked_package());
    // Held until the end of the test, so each driver call below meets a lock owned by another
    // process.
    auto held = acquire_plugin_mutation_lock(app_data);
    ASSERT_TRUE(held) << held.error();

    EXPECT_EQ(error_of(driver.call("extract_archive", {{"path", staged_path}})), kBusy);
    // The confirmation is examined only under the lock: the busy text comes first.
    EXPECT_EQ(error_of(driver.call("clean_staging", {{"confirmed", false}})), kBusy);
    EXPECT_EQ(error_of(driver.call("clean_staging", {{"confirmed", true}})), kBusy);
    EXPECT_EQ(error_of(driver.call("discard_staged_package", {{"path", staged_path}})), kBusy);
    EXPECT_EQ(error_of(driver.call("prune_undone_backups", {{"confirmed", false}})), kBusy);
    // The staged ZIP is still the sole entry: the extraction did not even create its folder, and
    // neither the cleaning nor the discard removed anything.
    EXPECT_EQ(names_in(staging), std::vector<std::string>{test::text_of(stdfs::path(staged_path).filename())});

    // Reading takes no lock.
    EXPECT_TRUE(driver.call("inspect_archive", {{"path", staged_path}}).contains("ok"));
    EXPECT_TRUE(driver.call("plan_archive", {{"path", staged_path}, {"destinationKey", "vst3"}}).contains("ok"));
}

// Two installs share a destination and differ in status, so the status in the history must decide
// which backup folder goes.
TEST_F(ArchiveCommandsTest, PruneRemovesTheBackupsOfUndoneInstallsOnly) {
    const stdfs::path destination = dir / "Plugins" / "VST3";
    const std::string undone_id(64, 'a'), kept_id(64, 'b');
    // A backup lies inside the plug-in destination, in a folder named after its transaction id.
    // The records below must carry the same ids and destination to lead there.
    const stdfs::path undone_backup = destination / ".kestrelbloom-backup" / undone_id;
    const stdfs::path kept_backup = destination / ".kestrelbloom-backup" / kept_id;
    test::write_file(undone_backup / "Synth.vst3" / "module", std::string(1000, 'u'));
    // The undone backup holds 1000 + 234 bytes in two files, one of them in a sub-folder, so the
    // answer of 1234 needs a count that descends into folders.
    test::write_file(undone_backup / "Delay.dll", std::string(234, 'd'));
    test::write_file(kept_backup / "Synth.vst3" / "module", std::string(500, 'k'));
    InstallationRecord undone{undone_id, "synth", "Synth", 1, test::text_of(destination), {}, {}, {"Synth.vst3"}, "backup", "undone"};
    InstallationRecord kept{kept_id, "synth", "Synth", 2, test::text_of(destination), {}, {}, {"Synth.vst3"}, "backup", "completed"};
    stdfs::create_directories(app_data);
    // The history is written directly instead of through real installs, so the folder has to be
    // created first.
    ASSERT_TRUE(save_install_history(app_data / kInstallHistoryFileName, {kept, undone}));

    EXPECT_EQ(error_of(driver.call("prune_undone_backups", {{"confirmed", false}})), "Backup cleanup requires confirmation.");
    EXPECT_TRUE(stdfs::exists(undone_backup));

    Json pruned = driver.call("prune_undone_backups", {{"confirmed", true}});
    ASSERT_TRUE(pruned.contains("ok")) << pruned.dump();
    EXPECT_EQ(pruned["ok"], 1234);
    EXPECT_FALSE(stdfs::exists(undone_backup));
    EXPECT_TRUE(stdfs::exists(kept_backup / "Synth.vst3" / "module"));
    // The freed backup is not counted again: with its folder gone the answer is 0, not an error.
    EXPECT_EQ(driver.call("prune_undone_backups", {{"confirmed", true}})["ok"], 0);
}

// A missing history counts as an empty one, but a damaged history is an error, because it cannot
// tell which backups belong to undone installs.
TEST_F(ArchiveCommandsTest, PruneWithoutHistoryRemovesNothingAndAnUnreadableHistoryAnswersFirst) {
    EXPECT_EQ(driver.call("prune_undone_backups", {{"confirmed", true}})["ok"], 0);

    // The n in column 3 could begin the word null; the o in column 4 cannot continue it, hence the
    // position in the message.
    test::write_file(app_data / kInstallHistoryFileName, "[ not json");
    // The reader's text with its position, before the confirmation is looked at.
    EXPECT_EQ(error_of(driver.call("prune_undone_backups", {{"confirmed", false}})), "expected ident at line 1 column 4");
    EXPECT_EQ(error_of(driver.call("prune_undone_backups", {{"confirmed", true}})), "expected ident at line 1 column 4");
}

}  // namespace
}  // namespace kb
