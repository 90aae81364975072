/*
 * Checks the backup, removal and undo commands at two levels. The first fixture sends JSON
 * requests to separate driver processes, so what one command leaves for the next passes through
 * the files below a temporary folder: an installed package, its saved ZIP and the install history.
 * The second fixture calls the blocking workers directly in this process, where a test can hold
 * the plug-in lock itself or make a file operation throw. Together they pin the order of a
 * removal: a backup is saved, the removal is authorized, the undo takes the files away, and a
 * failure on the way leaves files and history as they were.
 */
#include "lib/commands_backups.hpp"
#include "lib/commands_folder_change.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/runtime.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "support/driver_session.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using test::error_of;

// The error text goes on after this sentence, so tests match it with starts_with; the trailing
// space belongs to the match.
const std::string kBusyPrefix =
    "Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. ";
// Compared as a whole, so a change of wording in the command fails the test.
const std::string kMismatch =
    "An installed file no longer matches the verified restore package. It may belong to another version or product; "
    "no files were removed.";

using test::FaultHookGuard;

// One driver process: each request line in, the answers by id out.
std::vector<Json> drive(const std::vector<Json>& requests) {
    // A driver that exits with an error throws here with its stderr, so the test reports that
    // instead of a confusing null answer further on.
    auto run = test::run_driver(requests);
    if (run.exit_code != 0) throw std::runtime_error("driver failed: " + run.err);
    // The id doubles as the index, so requests must be numbered from 0 to size - 1, while the
    // answers may arrive in any order. A larger id makes at() throw, and a request that got no
    // answer stays null.
    std::vector<Json> answers(requests.size());
    for (const auto& [id, answer] : run.answers) answers.at(static_cast<std::size_t>(id)) = answer;
    return answers;
}

// Runs one command in its own driver process, so commands follow each other in order.
Json call(const std::string& cmd, Json args = Json::object()) {
    // The id is 0 because the answer is read from index 0. Nothing a driver keeps in memory
    // survives to the next call, so a test that chains calls also proves that the state was
    // written to disk.
    return drive({{{"id", 0}, {"cmd", cmd}, {"args", std::move(args)}}})[0];
}

// Fixture for tests that go through the driver: install() gives a transaction id, stage_zip()
// gives a staged path and digest, and the tests feed these to the backup and undo commands.
class BackupCommandsTest : public ::testing::Test {
protected:
    // Must be the folder the driver derives from the user folders set by folders_, since tests
    // place staged files here and read install-history.json from it directly.
    stdfs::path app_data() const { return dir_ / "appdata" / "com.kestrelbloom.manager"; }
    stdfs::path plugins() const { return dir_ / "plugins" / "VST3"; }

    // Installs the package's files through the install commands; returns the transaction id.
    std::string install(const std::vector<std::pair<std::string, std::string>>& files) {
        // The files are written as if an archive had already been extracted, so the install starts
        // at planning and needs no ZIP.
        auto extracted = app_data() / "staging" / "extracted" / "pkg";
        std::vector<std::string> relative;
        for (const auto& [name, bytes] : files) {
            test::write_file(extracted / name, bytes);
            relative.push_back(name);
        }
        stdfs::create_directories(plugins());
        Json plan = call("plan_install_transaction", {{"extractionRoot", extracted.string()},
                                                      {"destinationRoot", plugins().string()},
                                                      {"relativeFiles", relative}});
        if (!plan.contains("ok")) throw std::runtime_error(plan.dump());
        // The plan returned by the first process is handed to the second one unchanged. The plugin
        // id is the same one under which the tests later save their backups.
        Json executed = call("execute_install_transaction", {{"plan", plan["ok"]},
                                                             {"conflictPolicy", "skip"},
                                                             {"confirmed", true},
                                                             {"pluginId", "kestrel-synth"},
                                                             {"pluginName", "Kestrel Synth"}});
        if (!executed.contains("ok")) throw std::runtime_error(executed.dump());
        // The transaction id is the key by which the authorize and undo commands find this
        // installation again.
        return executed["ok"]["transaction_id"].get<std::string>();
    }

    // Stages the package's ZIP as a download would; returns its staged path and digest.
    std::pair<std::string, std::string> stage_zip(const std::vector<test::ZipFixtureEntry>& entries) {
        // The digest is taken from the finished ZIP bytes and used twice: as the prefix of the
        // staged file name and as the SHA-256 that save_package_backup is told to expect.
        std::string bytes = test::make_zip(entries);
        std::string digest = sha256_hex(bytes);
        auto staged = app_data() / "staging" / (digest + "-package.zip");
        test::write_file(staged, bytes);
        return {staged.string(), digest};
    }

    // The order of these two members matters: folders_ is initialized from dir_.path(), and it is
    // destroyed before the folder it points to.
    test::TempDir dir_;
    test::ScopedUserFolders folders_{dir_.path()};
};

// Walks through the whole life of a backup: install, save, list, restage, authorize, undo, refuse
// a repeat, remove.
TEST_F(BackupCommandsTest, InstallBackUpAuthorizeUndoAndTheSecondUndoRefused) {
    std::string transaction = install({{"Kestrel.vst3", "vst3 module"}, {"Kestrel/presets.txt", "presets"}});
    // The entries carry the same names and contents as the installed files, because the undo
    // compares the two before it removes anything.
    auto [staged, digest] = stage_zip({test::zip_file("Kestrel.vst3", "vst3 module", 8),
                                       test::zip_file("Kestrel/presets.txt", "presets")});

    // The spaces around the name are deliberate: the inventory below shows it without them.
    EXPECT_EQ(call("save_package_backup", {{"pluginId", "kestrel-synth"},
                                           {"pluginName", " Kestrel Synth "},
                                           {"expectedSha256", digest},
                                           {"stagedPath", staged}}),
              (Json{{"id", 0}, {"ok", nullptr}}));
    // An id without a backup gets no key in the answer, not an empty list.
    EXPECT_EQ(call("list_package_backups", {{"pluginIds", {"kestrel-synth", "unknown"}}})["ok"],
              (Json{{"kestrel-synth", {digest}}}));
    EXPECT_EQ(call("package_backup_inventory")["ok"],
              (Json::parse(R"([{"plugin_id":"kestrel-synth","name":"Kestrel Synth","pins":[")" + digest + R"("]}])")));
    Json restored = call("stage_package_backup", {{"pluginId", "kestrel-synth"}, {"expectedSha256", digest}});
    EXPECT_EQ(restored["ok"]["source_url"], "local-reviewed-backup");
    EXPECT_EQ(restored["ok"]["sha256"], digest);
    EXPECT_EQ(call("stage_package_backup", {{"pluginId", "kestrel-synth"}, {"expectedSha256", sha256_hex("x")}})["ok"],
              nullptr);

    EXPECT_EQ(call("authorize_managed_removal", {{"transactionId", transaction}, {"restoreSha256", digest}}),
              (Json{{"id", 0}, {"ok", nullptr}}));
    // Authorizing is a check ahead of the removal; the installed files are still in place until
    // the undo runs.
    EXPECT_TRUE(stdfs::exists(plugins() / "Kestrel.vst3"));

    Json undone = call("undo_install_transaction",
                       {{"transactionId", transaction}, {"restoreSha256", digest}, {"confirmed", true}});
    ASSERT_TRUE(undone.contains("ok")) << undone.dump();
    EXPECT_EQ(undone["ok"]["status"], "undone");
    EXPECT_FALSE(stdfs::exists(plugins() / "Kestrel.vst3"));
    EXPECT_FALSE(stdfs::exists(plugins() / "Kestrel/presets.txt"));
    // The record the undo returns must equal the one stored in the history, so the change of
    // status was saved and not just reported.
    EXPECT_EQ(call("load_install_history")["ok"][0], undone["ok"]);

    // The undone record stays in the history, so the id is still found and the refusal comes from
    // its status, not from a missing receipt.
    EXPECT_EQ(error_of(call("undo_install_transaction",
                            {{"transactionId", transaction}, {"restoreSha256", digest}, {"confirmed", true}})),
              "Only a completed Kestrelbloom installation can be uninstalled.");

    EXPECT_EQ(call("remove_package_backups", {{"pluginId", "kestrel-synth"}}), (Json{{"id", 0}, {"ok", nullptr}}));
    EXPECT_EQ(call("package_backup_inventory")["ok"], Json::array());
}

// Root installs the plug-in and another user then tries to undo it. Root is needed both to hand
// over the folder and to start the driver as that user.
TEST_F(BackupCommandsTest, UndoFromAFolderTheUserMayNotWriteAsksForElevationAndKeepsTheRecord) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the driver as another user";
    std::string transaction = install({{"Kestrel.vst3", "vst3 module"}});
    auto [staged, digest] = stage_zip({test::zip_file("Kestrel.vst3", "vst3 module")});
    ASSERT_EQ(call("save_package_backup", {{"pluginId", "kestrel-synth"}, {"pluginName", "K"}, {"expectedSha256", digest},
                                           {"stagedPath", staged}})["ok"],
              nullptr);
    // The plug-in folder stays root's: the user may read it, not change it.
    test::give_to_unprivileged_user(dir_ / "appdata");
    auto run = test::run_unprivileged_driver({{{"id", 0},
                                               {"cmd", "undo_install_transaction"},
                                               {"args", {{"transactionId", transaction}, {"restoreSha256", digest}, {"confirmed", true}}}}});
    // A refused command is an ordinary answer, so the process itself still ends with 0. The cut to
    // 2000 characters keeps the failure message short.
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
    EXPECT_EQ(error_of(run.answers[0]),
              "ELEVATION_REQUIRED: Windows blocked remove the installed plugin in this plugin location. Close any app "
              "using the plugin and try again.");
    // The refusal must leave both sides alone: the file is still installed and the record still
    // says completed, so the undo can be tried again.
    EXPECT_EQ(test::read_file(plugins() / "Kestrel.vst3"), "vst3 module");
    EXPECT_EQ(call("load_install_history")["ok"][0]["status"], "completed");
}

// One of two installed files is altered, and the untouched one must survive too. That holds only
// if the comparison of both files is finished before the first removal.
TEST_F(BackupCommandsTest, ChangedInstalledFileBlocksTheUndoAndNothingIsRemoved) {
    std::string transaction = install({{"Kestrel.vst3", "vst3 module"}, {"Kestrel.clap", "clap module"}});
    auto [staged, digest] = stage_zip({test::zip_file("Kestrel.vst3", "vst3 module"), test::zip_file("Kestrel.clap", "clap module")});
    ASSERT_EQ(call("save_package_backup", {{"pluginId", "kestrel-synth"}, {"pluginName", "K"}, {"expectedSha256", digest},
                                           {"stagedPath", staged}})["ok"],
              nullptr);
    // Just the case of the last letter changes, so the length stays at 11 bytes and a comparison
    // of sizes alone would miss it.
    test::write_file(plugins() / "Kestrel.clap", "clap modulE");
    // Taken as raw text after the file was altered, so the later comparison also notices a history
    // that was rewritten with other contents.
    auto history_before = test::read_file(app_data() / "install-history.json");

    EXPECT_EQ(error_of(call("undo_install_transaction",
                            {{"transactionId", transaction}, {"restoreSha256", digest}, {"confirmed", true}})),
              kMismatch);
    EXPECT_EQ(test::read_file(plugins() / "Kestrel.vst3"), "vst3 module");
    EXPECT_EQ(test::read_file(plugins() / "Kestrel.clap"), "clap modulE");
    EXPECT_EQ(test::read_file(app_data() / "install-history.json"), history_before);
}

TEST_F(BackupCommandsTest, StoreSentencesPassThroughUnchanged) {
    const std::string digest = sha256_hex("x");
    // The seven requests share one driver and may overlap, so none of them may depend on the
    // effect of another.
    auto answers = drive({
        {{"id", 0}, {"cmd", "stage_package_backup"}, {"args", {{"pluginId", "p"}, {"expectedSha256", "nope"}}}},
        {{"id", 1}, {"cmd", "package_backup_inventory"}, {"args", Json::object()}},
        {{"id", 2}, {"cmd", "list_package_backups"}, {"args", {{"pluginIds", Json::array()}}}},
        {{"id", 3}, {"cmd", "remove_package_backups"}, {"args", {{"pluginId", ""}}}},
        {{"id", 4}, {"cmd", "save_package_backup"},
         {"args", {{"pluginId", "p"}, {"pluginName", "P"}, {"expectedSha256", digest}, {"stagedPath", "/x"}}}},
        {{"id", 5}, {"cmd", "save_package_backup"}, {"args", {{"pluginId", "p"}, {"expectedSha256", digest}, {"stagedPath", "/x"}}}},
        {{"id", 6}, {"cmd", "list_package_backups"}, {"args", {{"pluginIds", {"a", 1}}}}},
    });
    EXPECT_EQ(error_of(answers[0]), "A reviewed SHA-256 is required to use a local backup.");
    EXPECT_EQ(answers[1]["ok"], Json::array());
    EXPECT_EQ(answers[2]["ok"], Json::object());
    EXPECT_EQ(answers[3]["ok"], nullptr);  // no app data yet
    // Request 0 fails on its malformed digest while this one, with a well-formed digest, gets as
    // far as the missing folder: the digest is checked first.
    EXPECT_EQ(error_of(answers[4]), "Kestrelbloom app data is missing.");
    EXPECT_EQ(error_of(answers[5]),
              "invalid args `pluginName` for command `save_package_backup`: command save_package_backup missing required key "
              "pluginName");
    // The list mixes a string with a number, which fails the reading of the argument; the detail
    // after the command name is left open.
    EXPECT_TRUE(error_of(answers[6]).starts_with("invalid args `pluginIds` for command `list_package_backups`"));
    // Asynchronous commands of one driver run overlap; this one takes the lock, which makes the
    // app-data folder, so it runs after them. There is no history yet.
    EXPECT_EQ(error_of(call("authorize_managed_removal", {{"transactionId", "t"}, {"restoreSha256", digest}})),
              test::os_error_text(ENOENT, 2));
}

// ---- The locking workers, in this process -------------------------------------------------

class LockingWorkerTest : public ::testing::Test {
protected:
    // Handed to each worker as an argument, so these tests need no user folders. It does not exist
    // until a test writes into it or the lock is taken.
    stdfs::path app_data() const { return dir_ / "app-data"; }

    // Takes the lock and gives it back at once, because the temporary result is destroyed at the
    // end of the return statement. While a test itself holds the lock this answers false.
    bool lock_is_free() const { return acquire_plugin_mutation_lock(app_data()).has_value(); }

    test::TempDir dir_;
};

// The lock is held by this same process, so it must also exclude a second taker within one
// process. Waiting for it instead of failing would hang the test.
TEST_F(LockingWorkerTest, BusyLockFailsAtOnceAndTouchesNothing) {
    // With a readable, empty history a worker that ignored the lock would report a missing
    // receipt, which does not match the busy text.
    test::write_file(app_data() / "install-history.json", "[]");
    auto held = acquire_plugin_mutation_lock(app_data());
    ASSERT_TRUE(held);
    auto undo = run_undo_install_transaction_blocking(app_data(), "t", sha256_hex("x"));
    ASSERT_FALSE(undo);
    EXPECT_TRUE(undo.error().starts_with(kBusyPrefix)) << undo.error();
    auto check = run_authorize_managed_removal_blocking(app_data(), "t", sha256_hex("x"));
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().starts_with(kBusyPrefix)) << check.error();
    // The folder-change workers too; an unconfirmed apply meets the busy lock first.
    auto preview = run_preview_folder_change_blocking(app_data(), "p", (dir_ / "new").string());
    ASSERT_FALSE(preview);
    EXPECT_TRUE(preview.error().starts_with(kBusyPrefix)) << preview.error();
    auto apply = run_apply_folder_change_blocking(app_data(), std::string(32, 'a'), "future-only", false);
    ASSERT_FALSE(apply);
    EXPECT_TRUE(apply.error().starts_with(kBusyPrefix)) << apply.error();
    EXPECT_EQ(test::read_file(app_data() / "install-history.json"), "[]");
}

// Steps through failures that happen after the lock was taken. The check after each one matters,
// because a lock left behind would turn the next error into the busy text.
TEST_F(LockingWorkerTest, LockIsReleasedWhenTheWorkerFails) {
    // There is no history file yet, so the worker fails on reading it. The empty list written next
    // moves the failure on to the search for transaction "t".
    EXPECT_EQ(run_authorize_managed_removal_blocking(app_data(), "t", sha256_hex("x")),
              fail(test::os_error_text(ENOENT, 2)));
    EXPECT_TRUE(lock_is_free());
    test::write_file(app_data() / "install-history.json", "[]");
    EXPECT_EQ(run_undo_install_transaction_blocking(app_data(), "t", sha256_hex("x")),
              fail("The managed installation receipt could not be found."));
    EXPECT_TRUE(lock_is_free());
    auto preview = run_preview_folder_change_blocking(app_data(), "p", (dir_ / "new").string());
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), "The saved folder is no longer available.");
    EXPECT_TRUE(lock_is_free());
    auto apply = run_apply_folder_change_blocking(app_data(), std::string(32, 'a'), "future-only", false);
    ASSERT_FALSE(apply);
    EXPECT_EQ(apply.error(), "Changing a folder or moving plugins requires explicit confirmation.");
    EXPECT_TRUE(lock_is_free());
}

// Covers the way out that returns no error value: an exception passing through the worker must
// still release the lock.
TEST_F(LockingWorkerTest, LockIsReleasedWhenTheWorkerPanics) {
    test::write_file(app_data() / "install-history.json", "[]");
    framework::Runtime runtime;
    {
        // A fault that escapes as an exception while the worker holds the lock.
        FaultHookGuard guard([](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            // Opening the history is the one operation that throws, so the worker gets past taking
            // the lock before it fails.
            if (op == fs::FileOp::Open && path.filename() == "install-history.json") throw std::runtime_error("boom");
            return std::nullopt;
        });
        // Both workers run one after the other on the same data. Had the first kept the lock, the
        // second would report busy and its text would lack "panicked".
        for (bool undo : {true, false}) {
            // run_blocking catches the escaping exception and turns it into an error whose text
            // contains "panicked". The undo yields a record, so its result is reduced to a Status
            // to match the other worker.
            auto outcome = runtime.run_blocking([this, undo]() -> Status {
                if (undo) {
                    auto record = run_undo_install_transaction_blocking(app_data(), "t", sha256_hex("x"));
                    return record ? Status() : fail(record.error());
                }
                return run_authorize_managed_removal_blocking(app_data(), "t", sha256_hex("x"));
            });
            ASSERT_FALSE(outcome);
            EXPECT_NE(outcome.error().text.find("panicked"), std::string::npos) << outcome.error().text;
        }
    }
    // Checked outside the guard's scope, when the fault hook is gone and can no longer disturb the
    // test's own attempt.
    EXPECT_TRUE(lock_is_free());
}

}  // namespace
}  // namespace kb
