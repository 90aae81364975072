// Recovery where the rights are missing, leftovers of an abandoned move, and the settings
// writes that replace a record by one rename.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "folder_change/fault_points.hpp"
#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_move.hpp"
#include "folder_change/folder_paths.hpp"
#include "folder_change/saved_plans.hpp"
#include "model/folder_change_json.hpp"
#include "support/fault_hook.hpp"
#include "support/move_fixture.hpp"
#include "support/temp_dir.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb::folder_change {
namespace {

namespace stdfs = std::filesystem;
using test::MoveFixture;

class PointHookGuard {
public:
    explicit PointHookGuard(FaultPointHook hook) { set_fault_point_hook(std::move(hook)); }
    ~PointHookGuard() { set_fault_point_hook({}); }
};

// The tests chain the same steps: preview saves a plan and returns its id, apply or crash_apply_at
// runs that plan by its id, and what is left in the app data and the two folders is then read
// back. The state passes between the steps on disk, so a crashed child and this process see the
// same journal, plan file and folders.
struct FolderChangeRecovery : ::testing::Test {
    MoveFixture fx;
    // Some tests point ProgramFiles at the parent of the new folder to make that folder protected.
    // The environment belongs to the whole process, so it is cleared here, which also runs after a
    // test that stopped at a failed ASSERT.
    void TearDown() override {
        test::unset_variable("ProgramFiles");
        test::unset_variable("ProgramFiles(x86)");
    }
    // Holds the mutation lock until it returns, so a following apply can take the lock itself. A
    // failed preview is reported with EXPECT, as ASSERT cannot be used in a function that returns
    // a value, and the caller then gets an empty id.
    std::string preview(FolderChangeRights rights = {true}) {
        auto lock = acquire_plugin_mutation_lock(fx.app_data());
        auto summary = preview_and_save_folder_change(fx.app_data(), "vst3-main", fx.new_folder().string(), rights);
        EXPECT_TRUE(summary) << summary.error();
        return summary ? summary->plan_id : std::string();
    }
    Result<FolderChangeResult> apply(const std::string& id, FolderChangeRights rights = {true}) {
        auto lock = acquire_plugin_mutation_lock(fx.app_data());
        return apply_folder_change_plan(fx.app_data(), id, "move-managed", true, rights);
    }
#ifndef _WIN32
    // A crash is a forked child that ends at the point: Windows has no fork.
    // Runs the apply in a child process that ends at the first reach of `point`.
    void crash_apply_at(const std::string& id, std::string_view point) {
        // The exit code tells the two ends apart: 42 means the hook saw the point, 0 means the
        // apply returned without reaching it. A misspelled point therefore fails the test instead
        // of passing as a crash that never happened.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            set_fault_point_hook([point](std::string_view name) -> std::optional<std::string> {
                // _exit runs no destructors, so no cleanup in the apply can tidy up first and the
                // disk stays as a real crash would leave it.
                if (name == point) ::_exit(42);
                return std::nullopt;
            });
            (void)apply(id);
            ::_exit(0);
        }
        int status = 0;
        // Waiting here also means the child has stopped writing and its open handles are closed
        // before the parent looks at the folders.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    }
#endif
};

#ifndef _WIN32
// A move the elevated helper ran into a protected folder and that crashed half way.
TEST_F(FolderChangeRecovery, AProtectedJournalWaitsForTheRightsAndSaysHowToFinish) {
    test::set_variable("ProgramFiles", test::text_of(fx.new_folder().parent_path()));
    std::string id = preview();
    crash_apply_at(id, "file-linked");
    ASSERT_TRUE(stdfs::exists(journal_path(fx.app_data())));
    // Taken before the refusal and compared after it, to show that a recovery without rights
    // neither removes nor adds a file.
    auto new_files = MoveFixture::files_below(fx.new_folder());
    ASSERT_FALSE(new_files.empty());

    auto refused = recover_folder_change_journal(fx.app_data(), FolderChangeRights{false});
    ASSERT_FALSE(refused);
    // The folders in the message are in canonical form, so the fixture's paths are made canonical
    // too; they could differ where the temporary folder is reached through a link.
    EXPECT_EQ(refused.error(),
              "ELEVATION_REQUIRED: The folder move " + id + " from " + stdfs::canonical(fx.old_folder()).string() + " to " +
                  stdfs::canonical(fx.new_folder()).string() +
                  " was interrupted, and only Windows administrator permission can finish or undo it. No file was removed. "
                  "Finish the move with administrator permission; until then the folders and the "
                  "installation history cannot be loaded.");
    EXPECT_EQ(MoveFixture::files_below(fx.new_folder()), new_files);
    EXPECT_TRUE(stdfs::exists(journal_path(fx.app_data())));

    // The helper names the interrupted plan; the folders come from the journal.
    auto folders = read_folder_change_plan_folders(fx.app_data(), id);
    ASSERT_TRUE(folders) << folders.error();
    EXPECT_EQ(*folders, (std::vector<std::string>{stdfs::canonical(fx.old_folder()).string(),
                                                  stdfs::canonical(fx.new_folder()).string()}));
    // With the rights, the same request rolls the interrupted move back and then applies the
    // still valid plan in full.
    auto done = apply(id, FolderChangeRights{true});
    ASSERT_TRUE(done) << done.error();
    // All three files count, although the crashed run had already linked one: the rollback comes
    // first and the plan then starts from the beginning.
    EXPECT_EQ(done->moved_files, 3u);
    EXPECT_EQ(MoveFixture::files_below(fx.new_folder()), MoveFixture::managed_files());
    EXPECT_FALSE(stdfs::exists(journal_path(fx.app_data())));
}

TEST_F(FolderChangeRecovery, ACommittedProtectedMoveIsFinishedByTheHelpersRequest) {
    test::set_variable("ProgramFiles", test::text_of(fx.new_folder().parent_path()));
    std::string id = preview();
    // At this point the move is committed and an original is already gone, so recovery has to go
    // forward, while the crash at "file-linked" is rolled back.
    crash_apply_at(id, "original-deleted");
    EXPECT_FALSE(recover_folder_change_journal(fx.app_data(), FolderChangeRights{false}));
    auto done = apply(id, FolderChangeRights{true});
    ASSERT_TRUE(done) << done.error();
    // The result covers the whole move, including the original that was deleted before the crash.
    EXPECT_EQ(done->moved_files, 3u);
    EXPECT_EQ(MoveFixture::files_below(fx.old_folder()), MoveFixture::loose_files());
    EXPECT_FALSE(stdfs::exists(fx.app_data() / kPlansFolderName / (id + ".json")));
}

TEST_F(FolderChangeRecovery, AFaultThatUnwindsBreaksTheLockForTheProcess) {
    std::string id = preview();
    // In a child: the broken lock lasts for the rest of that process only.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        set_fault_point_hook([](std::string_view name) -> std::optional<std::string> {
            if (name == "file-linked") throw std::runtime_error("unexpected fault");
            return std::nullopt;
        });
        // The exception must be caught inside the child. If it left the test body, the forked copy
        // of the test runner would carry on with the tests as a second process.
        bool thrown = false;
        try {
            (void)apply(id);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        // Without the hook the next call cannot meet the planted fault again, so its failure can
        // only come from the lock that the unwinding broke.
        set_fault_point_hook({});
        auto again = recover_interrupted_folder_change(fx.app_data(), FolderChangeRights{true});
        ::_exit(thrown && !again && again.error() == "Another folder change is busy." ? 42 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    // Another process recovers what the fault left, without any rights, as nothing is protected.
    ASSERT_TRUE(recover_interrupted_folder_change(fx.app_data(), FolderChangeRights{false}));
    // The rollback takes away the folders it made as well as the linked files, so the new folder
    // is empty again.
    EXPECT_EQ(MoveFixture::files_below(fx.new_folder()), (std::map<std::string, std::string>{}));
    EXPECT_EQ(MoveFixture::folders_below(fx.new_folder()), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(journal_path(fx.app_data())));
}

TEST_F(FolderChangeRecovery, LeftoversOfAnAbandonedMoveGoAndTheSamePlanAppliesAgain) {
    std::string id = preview();
    crash_apply_at(id, "staging-created");  // the staging folder exists, the journal does not know it
    // This try starts with the first one's leftovers on disk and must still get as far as its own
    // point, or crash_apply_at fails.
    crash_apply_at(id, "journal-temporary-written");
    // Nothing stops the next apply of the same plan; nothing of the abandoned tries stays.
    auto done = apply(id);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(MoveFixture::files_below(fx.new_folder()), MoveFixture::managed_files());
    for (const auto& name : test::names_in(fx.app_data())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
    for (const auto& name : test::names_in(fx.new_folder())) EXPECT_FALSE(name.starts_with(".kestrelbloom-move-")) << name;
}
#endif

// The counterpart of the leftovers test: a staging folder left behind by a crash is no obstacle,
// but one that holds a file is kept and the move is refused.
TEST_F(FolderChangeRecovery, AStagingFolderHoldingAnythingStopsTheMoveBeforeAnyCopy) {
    std::string id = preview();
    // The folder name comes from the plan id alone, so the test can occupy it before the apply
    // runs.
    stdfs::path staging = stdfs::canonical(fx.new_folder()) / (".kestrelbloom-move-" + id);
    test::write_file(staging / "someone.txt", "kept");
    auto done = apply(id);
    ASSERT_FALSE(done);
    // The system's own sentence for a name that is taken ("File exists (os error 17)" here).
    EXPECT_EQ(done.error(), folder_change_failure(io_error_text(fs::create_dir(staging).error())));
    EXPECT_EQ(MoveFixture::files_below(fx.new_folder()),
              (std::map<std::string, std::string>{{".kestrelbloom-move-" + id + "/someone.txt", "kept"}}));
    EXPECT_EQ(fx.settings(), fx.initial_settings());
    EXPECT_FALSE(stdfs::exists(journal_path(fx.app_data())));
}

TEST_F(FolderChangeRecovery, TheHistoryIsReplacedByOneRenameNeverDeletedFirst) {
    std::string before = test::read_file(fx.app_data() / "install-history.json");
    std::vector<std::string> removed;
    State changed = fx.initial_settings();
    // Dropping one record makes the new history differ from the old one, so the checks below can
    // tell a kept file from a replaced one.
    changed.history.pop_back();
    {
        // Returning an error makes that one operation fail, and an empty optional lets it run.
        // Only the rename onto the history file fails; removals are just noted.
        test::FaultHookGuard guard([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            if (op == fs::FileOp::Remove) removed.push_back(path.filename().string());
            if (op == fs::FileOp::Rename && path.filename() == "install-history.json")
                return make_windows_io_error(32);
            return std::nullopt;
        });
        auto written = write_folder_change_settings(fx.app_data(), changed);
        ASSERT_FALSE(written);
        // rfind with position 0 finds a match only at the start, so this checks the prefix and
        // leaves the rest of the system's text open.
        EXPECT_EQ(written.error().rfind("Folder change could not finish: The process cannot access the file", 0), 0u)
            << written.error();
    }
    EXPECT_EQ(test::read_file(fx.app_data() / "install-history.json"), before);
    // Other removals are allowed, such as that of the temporary file; only the history itself must
    // not be among them.
    for (const auto& name : removed) EXPECT_NE(name, "install-history.json");
    for (const auto& name : test::names_in(fx.app_data())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
    // The guard's scope has ended, so the same write now goes through, which shows that the failed
    // one left nothing in its way.
    ASSERT_TRUE(write_folder_change_settings(fx.app_data(), changed));
    EXPECT_EQ(fx.settings(), changed);
}

}  // namespace
}  // namespace kb::folder_change
