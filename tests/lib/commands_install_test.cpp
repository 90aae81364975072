// The installation commands end to end through kestrelbloom-driver: a real ZIP extracted into
// staging, then plan, execute, verify, history, receipt and marker as the web user interface
// drives them.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include <nlohmann/json.hpp>

#include "archive/staged_extraction.hpp"
#include "framework/app.hpp"
#include "lib/commands_install.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "release_install/release_identity.hpp"
#include "support/driver_session.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "transaction/install_execution.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

using Json = nlohmann::json;
using test::error_of;
using Snapshot = std::map<std::string, std::string>;

// Checks the install and library identity commands on real files, with nearly every call going
// through the driver. The fixture extracts a package into staging under a temporary app data
// folder, the extraction is turned into a plan, and the plan's JSON is handed back to execution
// and verification. What one command leaves for the next lives on disk in the app data and
// destination folders, so separate driver runs see each other's work. Tests judge an outcome by
// the answer and by which of the history, receipt and marker files exist. One test calls the
// functions in its own process to inject write errors.
constexpr const char* kBusy =
    "Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. "
    "lock acquisition failed because the operation would block";

// Leaves out the id on purpose: drive numbers the requests by their position.
Json request(const std::string& cmd, Json args = Json::object()) { return {{"cmd", cmd}, {"args", args}}; }

// Runs the requests in one driver process and answers them in order: the result, or
// {"err": sentence}.
std::vector<Json> drive(std::vector<Json> requests) {
    // The id is the index, so answers can be put back in request order whatever order they arrive
    // in.
    for (std::size_t i = 0; i < requests.size(); ++i) requests[i]["id"] = static_cast<int>(i);
    auto run = test::run_driver(requests);
    std::vector<Json> answers(requests.size());
    // A command that returns nothing answers with a null "ok", which still counts as a success
    // here. An id that was not sent makes at() throw, and a request without an answer stays null.
    for (const auto& [id, j] : run.answers) answers.at(static_cast<std::size_t>(id)) = j.contains("ok") ? j["ok"] : Json{{"err", j["err"]}};
    return answers;
}

// Each call is a driver run of its own, so a chain of these calls also proves that state survives
// on disk between runs.
Json drive_one(const std::string& cmd, Json args = Json::object()) { return drive({request(cmd, std::move(args))})[0]; }

// GoogleTest builds a new fixture for each test, so no history, receipt or marker carries over
// from one test to the next.
class InstallCommandsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Must be declared after dir, because it is built from dir.path() and members are destroyed in
    // reverse order.
    test::ScopedUserFolders folders{dir.path()};
    // Where the user folders put the roaming app data, on every system.
    fs::Path app_data = dir / "appdata" / "com.kestrelbloom.manager";
    // Only named here, not created. Tests rely on its absence to show that nothing was installed.
    fs::Path destination = dir / "Plugins" / "VST3";

    // A reviewed package as a real ZIP in staging, extracted as `extract_archive` does it.
    ArchiveExtraction stage_and_extract(const std::string& name, const std::vector<test::ZipFixtureEntry>& entries) {
        fs::Path staging = app_data / "staging";
        std::filesystem::create_directories(staging);
        // The file name is 64 letters "a", a dash and the given name, so only the given name keeps
        // two packages apart.
        fs::Path zip = staging / (std::string(64, 'a') + "-" + name + ".zip");
        test::write_zip(zip, entries);
        // Held until this method returns and then released. A lock kept longer would make the
        // commands driven afterwards answer busy.
        auto lock = acquire_plugin_mutation_lock(app_data);
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(lock) << lock.error();
        auto extraction = archive::extract_staged_archive(app_data, fs::path_text(zip));
        EXPECT_TRUE(extraction) << extraction.error();
        // A failed extraction has already been recorded as a test failure. The empty value avoids
        // dereferencing a result that holds an error.
        return extraction ? *extraction : ArchiveExtraction{};
    }

    // The package name carries the length of the binary: the default text gives "synth-18" and the
    // second release used below gives "synth-27". Two binaries of equal length would share one ZIP
    // path.
    ArchiveExtraction synth_release(const std::string& binary = "release one binary") {
        return stage_and_extract("synth-" + std::to_string(binary.size()),
                                 {test::zip_file("Synth.vst3/Contents/x86_64-win/Synth.vst3", binary, 8),
                                  test::zip_file("Synth.vst3/Contents/Resources/moduleinfo.json", "{\"Name\":\"Synth\"}"),
                                  test::zip_file("Readme.txt", test::sample_content(20000), 8)});
    }

    // The command arguments are spelled in camel case, while the plan that comes back uses names
    // such as source_root. The file list is the one the extraction reported.
    Json plan_args(const ArchiveExtraction& extraction, const fs::Path& to) {
        return {{"extractionRoot", extraction.extraction_root},
                {"destinationRoot", fs::path_text(to)},
                {"relativeFiles", extraction.files}};
    }

    // A null plugin_id leaves the pluginId key out altogether, which differs from sending a blank
    // one. The plan is passed on as given, so a test can alter it first.
    static Json execute_args(const Json& plan, Json plugin_id = "synth", bool confirmed = true) {
        Json args = {{"plan", plan}, {"conflictPolicy", "skip"}, {"confirmed", confirmed}, {"pluginName", "Synth"}};
        if (!plugin_id.is_null()) args["pluginId"] = plugin_id;
        return args;
    }

    // Expected to be gone after a success, a refusal or a failed copy, and to remain when the
    // history cannot be saved after the copy.
    bool marker_exists() const { return fs::exists_nofollow(app_data / "install-in-progress.json"); }
    bool history_exists() const { return fs::exists_nofollow(app_data / "install-history.json"); }
    bool receipts_exist() const { return fs::exists_nofollow(app_data / "installed-package-sources.json"); }
};

TEST_F(InstallCommandsTest, ExtractPlanExecuteVerifyRecordAndClearTheMarker) {
    ArchiveExtraction extraction = synth_release();
    // The three files are the module, its moduleinfo.json and the readme. Later counts depend on
    // this, so the test stops here if it is wrong.
    ASSERT_EQ(extraction.files.size(), 3u);
    auto answers = drive({request("plan_install_transaction", plan_args(extraction, destination))});
    Json plan = answers[0];
    ASSERT_TRUE(plan.contains("files")) << plan.dump();
    EXPECT_EQ(plan["status"], "ready-for-confirmation");

    // The driver handles these in order, so verification, history and maintenance all see the
    // finished install.
    answers = drive({request("execute_install_transaction", execute_args(plan)),
                     request("verify_install_transaction", {{"plan", plan}}), request("load_install_history"),
                     request("maintenance_status")});
    const Json& execution = answers[0];
    ASSERT_TRUE(execution.contains("transaction_id")) << execution.dump();
    // JSON arrays compare in order, so the copied files must be listed in the order the extraction
    // gave.
    EXPECT_EQ(execution["copied"], Json(extraction.files));
    EXPECT_EQ(execution["skipped"], Json::array());
    EXPECT_EQ(execution["status"], "completed");

    const Json& verification = answers[1];
    EXPECT_EQ(verification["status"], "verified") << verification.dump();
    EXPECT_EQ(verification["missing_count"], 0);
    EXPECT_EQ(verification["items"].size(), 3u);

    const Json& history = answers[2];
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["transaction_id"], execution["transaction_id"]);
    EXPECT_EQ(history[0]["plugin_id"], "synth");
    EXPECT_EQ(history[0]["plugin_name"], "Synth");
    EXPECT_EQ(history[0]["destination_root"], plan["destination_root"]);
    EXPECT_EQ(history[0]["conflict_policy"], "skip");

    // staging_bytes is taken from the answer itself and so is left unchecked, while the other
    // members are exact. The 4 staged files are the ZIP and its three extracted files, which shows
    // that installing does not empty staging.
    EXPECT_EQ(answers[3], (Json{{"staging_bytes", answers[3]["staging_bytes"]},
                                {"staging_files", 4},
                                {"backup_bytes", 0},
                                {"backup_transactions", 0},
                                {"interrupted_install", false}}));

    // The digest is computed again from the extracted folder, so the receipt is checked against
    // the real source and not against the command's own answer.
    auto digest = compute_release_source_digest(fs::Path(extraction.extraction_root));
    ASSERT_TRUE(digest);
    // Compared as raw text, which fixes the member order and the absence of spaces in the stored
    // file as well as the values.
    EXPECT_EQ(test::read_file(app_data / "installed-package-sources.json"),
              "[{\"transaction_id\":\"" + execution["transaction_id"].get<std::string>() +
                  "\",\"plugin_id\":\"synth\",\"source_digest\":\"" + *digest + "\"}]");
    EXPECT_FALSE(marker_exists());
    // Equal snapshots mean that no temporary file is left beside the installed ones.
    EXPECT_EQ(test::InstallFixture::snapshot(destination),
              test::InstallFixture::snapshot(fs::Path(extraction.extraction_root)));
}

TEST_F(InstallCommandsTest, SameReleaseAgainSkipsAndAnotherReleaseIsRefused) {
    ArchiveExtraction first = synth_release();
    Json plan = drive_one("plan_install_transaction", plan_args(first, destination));
    ASSERT_TRUE(drive_one("execute_install_transaction", execute_args(plan)).contains("transaction_id"));
    // The raw texts are kept so that a refusal that rewrites either file is noticed.
    std::string history = test::read_file(app_data / "install-history.json");
    std::string receipts = test::read_file(app_data / "installed-package-sources.json");

    ArchiveExtraction second = synth_release("release two, another binary");
    // A different destination rules out a file conflict. The refusal can then only come from
    // "synth" already being recorded with another release.
    Json other_plan = drive_one("plan_install_transaction", plan_args(second, dir / "Elsewhere"));
    Json refused = drive_one("execute_install_transaction", execute_args(other_plan));
    EXPECT_EQ(error_of(refused), std::string(kOtherReleaseRefusal));
    EXPECT_FALSE(fs::exists_nofollow(dir / "Elsewhere"));
    EXPECT_EQ(test::read_file(app_data / "install-history.json"), history);
    EXPECT_EQ(test::read_file(app_data / "installed-package-sources.json"), receipts);
    EXPECT_FALSE(marker_exists());

    // A blank catalog id skips the release identity: no receipt, the id kept as given.
    Json blank = drive_one("execute_install_transaction", execute_args(other_plan, "  "));
    ASSERT_TRUE(blank.contains("transaction_id")) << blank.dump();
    EXPECT_EQ(test::read_file(app_data / "installed-package-sources.json"), receipts);
    Json records = drive_one("load_install_history");
    // The blank-id install is the second one recorded, so finding it at index 0 shows that the
    // newest record comes first.
    EXPECT_EQ(records[0]["plugin_id"], "  ");

    // The same release again is a repair: everything already there is skipped.
    Json again = drive_one("execute_install_transaction", execute_args(plan));
    ASSERT_TRUE(again.contains("transaction_id")) << again.dump();
    EXPECT_EQ(again["copied"], Json::array());
    EXPECT_EQ(again["skipped"].size(), 3u);
    // The three records are the first install, the blank-id install and the repair. The refused
    // install added none.
    EXPECT_EQ(drive_one("load_install_history").size(), 3u);
}

TEST_F(InstallCommandsTest, RefusalsWriteNothing) {
    ArchiveExtraction extraction = synth_release();
    Json plan = drive_one("plan_install_transaction", plan_args(extraction, destination));
    // Written after planning, so the plan knows of no conflict. Execution has to look at the
    // destination again and refuse to replace a readme with other contents.
    test::write_file(destination / "Readme.txt", "someone else's readme");
    Snapshot before = test::InstallFixture::snapshot(destination);

    Json outside = plan;
    outside["source_root"] = fs::path_text(dir.path());
    // This folder really exists and lies under staging, yet it is refused as a source. Being
    // somewhere below staging is therefore not enough.
    std::filesystem::create_directories(app_data / "staging" / "extracted2");
    Json sibling = plan;
    sibling["source_root"] = fs::path_text(app_data / "staging" / "extracted2");

    // The first request meets the foreign readme, the next two have a wrong source, the fourth
    // lacks confirmation and the fifth names an unknown policy. The fifth also omits pluginId and
    // pluginName, and the answer still concerns the policy.
    auto answers = drive({request("execute_install_transaction", execute_args(plan)),
                          request("execute_install_transaction", execute_args(outside)),
                          request("execute_install_transaction", execute_args(sibling)),
                          request("execute_install_transaction", execute_args(plan, "synth", false)),
                          request("execute_install_transaction", {{"plan", plan}, {"conflictPolicy", "overwrite"},
                                                                  {"confirmed", true}})});
    EXPECT_EQ(error_of(answers[0]), std::string(kReplaceRefusal));
    EXPECT_EQ(error_of(answers[1]), "Installation source must be inside Kestrelbloom staging.");
    EXPECT_EQ(error_of(answers[2]), "Installation source must be inside Kestrelbloom staging.");
    EXPECT_EQ(error_of(answers[3]), "Installation requires explicit confirmation.");
    EXPECT_EQ(error_of(answers[4]), "Unknown conflict policy.");
    EXPECT_EQ(test::InstallFixture::snapshot(destination), before);
    EXPECT_FALSE(marker_exists());
    EXPECT_FALSE(history_exists());
    EXPECT_FALSE(receipts_exist());
}

TEST_F(InstallCommandsTest, BeforeAnyExtractionTheSystemTextIsReturned) {
    InstallationPlan plan;
    plan.source_root = fs::path_text(dir.path());
    plan.destination_root = fs::path_text(destination);
    plan.status = "ready-for-confirmation";
    // The plan is written by hand with no files, because there is no extraction to plan from in
    // this test.
    Json answer = drive_one("execute_install_transaction",
                            execute_args({{"source_root", plan.source_root},
                                          {"destination_root", plan.destination_root},
                                          {"files", Json::array()},
                                          {"conflict_count", 0},
                                          {"status", plan.status}}));
    // Nothing has created a staging folder yet, so the answer is the system's own error text and
    // not the sentence about the source being inside staging.
    EXPECT_EQ(error_of(answer), test::os_error_text(ENOENT, 3));
    EXPECT_FALSE(marker_exists());
}

TEST_F(InstallCommandsTest, AConcurrentHolderOfTheLockMakesTheCommandsBusy) {
    ArchiveExtraction extraction = synth_release();
    Json plan = drive_one("plan_install_transaction", plan_args(extraction, destination));
    {
        // The lock is held by the test process while the commands run in the driver, so it has to
        // work between processes. It is released at the end of this block, which the last install
        // needs.
        auto holder = acquire_plugin_mutation_lock(app_data);
        ASSERT_TRUE(holder);
        auto answers = drive({request("execute_install_transaction", execute_args(plan)),
                              request("execute_install_transaction", execute_args(plan, "synth", false)),
                              request("load_install_history"), request("maintenance_status"),
                              request("verify_install_transaction", {{"plan", plan}})});
        EXPECT_EQ(error_of(answers[0]), kBusy);
        // This request is unconfirmed but still answers busy, so the lock is tried before the
        // confirmation is checked.
        EXPECT_EQ(error_of(answers[1]), kBusy);
        // Loading the history needs the lock too, unlike the two commands checked next.
        EXPECT_EQ(error_of(answers[2]), kBusy);
        // Reading commands take no lock.
        EXPECT_EQ(answers[3]["interrupted_install"], false);
        // Verification ran without the lock and found nothing copied yet.
        EXPECT_EQ(answers[4]["status"], "missing-files");
        EXPECT_FALSE(fs::exists_nofollow(destination));
        EXPECT_FALSE(marker_exists());
    }
    Json done = drive_one("execute_install_transaction", execute_args(plan));
    EXPECT_TRUE(done.contains("transaction_id")) << done.dump();
}

TEST_F(InstallCommandsTest, AFailedHistoryWriteLeavesTheFilesAndTheMarker) {
    ArchiveExtraction extraction = synth_release();
    Json plan = drive_one("plan_install_transaction", plan_args(extraction, destination));
    // A folder where the history's temporary file must go makes the save fail after the copy.
    std::filesystem::create_directories(app_data / "install-history.json.tmp" / "blocked");
    auto answers = drive({request("execute_install_transaction", execute_args(plan)), request("maintenance_status")});
    // Only the start of the error suffix is checked, since the number and wording depend on the
    // system.
    EXPECT_NE(error_of(answers[0]).find("(os error "), std::string::npos) << answers[0].dump();
    EXPECT_TRUE(marker_exists());
    EXPECT_EQ(answers[1]["interrupted_install"], true);
    // The copied files stay in place even though the command answered with an error. The marker is
    // what tells a later run that the install did not finish.
    EXPECT_EQ(test::InstallFixture::snapshot(destination),
              test::InstallFixture::snapshot(fs::Path(extraction.extraction_root)));
    // A receipt must not exist for an install that the history does not know.
    EXPECT_FALSE(receipts_exist());

    // The next install that reaches its execution step removes the stale marker.
    std::filesystem::remove_all(app_data / "install-history.json.tmp");
    Json done = drive_one("execute_install_transaction", execute_args(plan));
    ASSERT_TRUE(done.contains("transaction_id")) << done.dump();
    EXPECT_FALSE(marker_exists());
}

// In this process, so the file seam's fault hook reaches the copy.
TEST_F(InstallCommandsTest, ACopyFailingAtAnyFileRemovesTheMarkerAndLeavesTheFolderAsItWas) {
    ArchiveExtraction extraction = synth_release();
    framework::App app({"kestrelbloom"}, "/opt/kestrelbloom/kestrelbloom");
    auto plan = plan_install_transaction(extraction.extraction_root, fs::path_text(destination), extraction.files);
    ASSERT_TRUE(plan) << plan.error();
    // A file outside the plan makes the destination non-empty, so undoing a failed copy must keep
    // what was there before.
    test::write_file(destination / "Other.dll", "not ours");
    Snapshot before = test::InstallFixture::snapshot(destination);
    // Errors are built from Windows codes explicitly, so the same sentences are expected on every
    // system.
    const struct {
        int code;
        const char* sentence;
    } faults[] = {
        {112, "Could not install the plugin: DISK_FULL: Windows reported insufficient disk space."},
        {32, "Could not install the plugin: FILE_IN_USE: Another application is using the file."},
    };
    for (const auto& fault : faults) {
        // Failing each file in turn gives 2 faults times 3 files, or 6 runs. When a later file
        // fails, earlier copies have to be undone.
        for (const CopyPlanItem& failing : plan->files) {
            // The hook captures the loop variables by reference, so it must not outlive this pass
            // of the loop.
            fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
                // The copy is written under a temporary name beside the destination.
                bool copy_of_failing = path.parent_path() == fs::Path(failing.destination_path).parent_path() &&
                                       fs::is_temp_file_name(fs::entry_name(path));
                // The three planned files have different parent folders, so the folder and a
                // temporary name together pick out one copy. Writes in the app data folder go
                // through.
                if (op == fs::FileOp::Write && copy_of_failing) return make_windows_io_error(fault.code);
                return std::nullopt;
            });
            auto run = execute_install_transaction(app.handle(), *plan, "skip", true, std::string("synth"),
                                                   std::string("Synth"));
            // Cleared before the checks, because a failing ASSERT leaves the test at once and
            // would leave the hook with dangling references.
            fs::set_fault_hook({});
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error(), fault.sentence);
            EXPECT_EQ(test::InstallFixture::snapshot(destination), before) << failing.relative_path;
            EXPECT_FALSE(marker_exists());
            EXPECT_FALSE(history_exists());
            EXPECT_FALSE(receipts_exist());
        }
    }
    // The same plan succeeds once the fault is gone, so the failed runs left nothing behind that
    // blocks a new attempt.
    auto run = execute_install_transaction(app.handle(), *plan, "skip", true, std::string("synth"), std::string("Synth"));
    ASSERT_TRUE(run) << run.error();
}

TEST_F(InstallCommandsTest, LibraryIdentityCommands) {
    auto answers = drive({request("load_connected_library_identity", {{"candidate", "0f8c1a2b-3c4d-4e5f-8a9b"}}),
                          request("load_connected_library_identity", {{"candidate", "ffffffff-ffff-ffff-ffff"}}),
                          request("erase_connected_library_identity", {{"confirmed", false}}),
                          request("erase_connected_library_identity", {{"confirmed", true}}),
                          request("load_connected_library_identity", {{"candidate", "short"}})});
    EXPECT_EQ(answers[0], "0f8c1a2b-3c4d-4e5f-8a9b");
    // The second request offers another candidate but gets the first one back: a stored identity
    // wins over a new candidate.
    EXPECT_EQ(answers[1], "0f8c1a2b-3c4d-4e5f-8a9b");
    EXPECT_EQ(error_of(answers[2]), "Deleting the anonymous library identity requires confirmation.");
    EXPECT_TRUE(answers[3].is_null());
    // Asked after the erase, so the invalid candidate is refused while no identity is stored.
    EXPECT_EQ(error_of(answers[4]), "Invalid anonymous library identity.");
}

}  // namespace
}  // namespace kb
