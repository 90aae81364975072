/*
 * Checks the lock that lets one plugin operation run at a time, as seen from within a single
 * process. Acquiring yields either a movable token, which holds the lock for as long as it lives,
 * or an error text. The tests follow the token through moves and destruction, then look at the
 * folders and the lock file an attempt leaves behind. The rest covers refusals: links on the path,
 * folders that cannot be made and a lock call that fails for reasons other than contention.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/fs.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

const std::string kBusy =
    "Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. ";
const std::string kWouldBlock = kBusy + "lock acquisition failed because the operation would block";
const std::string kLinks = "Plugin installation paths cannot contain links or junctions.";

using test::FaultHookGuard;

TEST(PluginMutationLock, ASecondHandleInTheSameProcessIsBusyUntilTheFirstCloses) {
    test::TempDir dir;
    auto app_data = dir / "com.kestrelbloom.manager";
    // Wrapped in an optional so that reset() can destroy the token, and so release the lock, in
    // the middle of the test.
    std::optional<Result<PluginMutationLock>> first(acquire_plugin_mutation_lock(app_data));
    ASSERT_TRUE(first->has_value()) << first->error();

    auto second = acquire_plugin_mutation_lock(app_data);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kWouldBlock);

    std::string from_thread;
    // The lock belongs to the open handle, not to a thread or the process, so another thread is
    // turned away in the same way. Joining at once makes it safe to read from_thread on the next
    // line.
    std::thread([&] {
        auto attempt = acquire_plugin_mutation_lock(app_data);
        from_thread = attempt ? "taken" : attempt.error();
    }).join();
    EXPECT_EQ(from_thread, kWouldBlock);

    first.reset();
    auto third = acquire_plugin_mutation_lock(app_data);
    EXPECT_TRUE(third) << third.error();
    // Releasing the lock does not delete its file.
    EXPECT_TRUE(fs::exists_nofollow(app_data / "plugin-mutation.lock"));
}

TEST(PluginMutationLock, MovingTheTokenKeepsTheLockAndOverwritingReleasesIt) {
    test::TempDir dir;
    auto first = acquire_plugin_mutation_lock(dir.path());
    ASSERT_TRUE(first);
    // The moved-from token in first is still alive after this; it must no longer release anything
    // when it goes.
    PluginMutationLock moved = std::move(*first);
    EXPECT_FALSE(acquire_plugin_mutation_lock(dir.path()));

    test::TempDir other;
    auto elsewhere = acquire_plugin_mutation_lock(other.path());
    ASSERT_TRUE(elsewhere);
    moved = std::move(*elsewhere);  // the lock in `dir` is released
    // The token here is a temporary, gone at the end of the statement, so this check takes the
    // lock and gives it straight back.
    EXPECT_TRUE(acquire_plugin_mutation_lock(dir.path()));
    // The other folder's lock is still held, now by moved.
    EXPECT_FALSE(acquire_plugin_mutation_lock(other.path()));
}

TEST(PluginMutationLock, AMissingAppDataFolderIsCreatedAndTheLockFileNeverTruncated) {
    test::TempDir dir;
    auto app_data = dir / "roaming" / "deeper" / "com.kestrelbloom.manager";
    {
        // The inner scope ends the token before the second acquire below, which would otherwise
        // find the lock busy.
        auto lock = acquire_plugin_mutation_lock(app_data);
        ASSERT_TRUE(lock) << lock.error();
    }
    EXPECT_TRUE(fs::status(app_data)->is_directory());
    // The lock file is created empty and nothing is written into it.
    EXPECT_EQ(fs::status(app_data / "plugin-mutation.lock")->size, 0u);

    test::write_file(app_data / "plugin-mutation.lock", "left by someone");
    ASSERT_TRUE(acquire_plugin_mutation_lock(app_data));
    // Existing content must survive an acquire, so the file has to be opened without truncation.
    EXPECT_EQ(test::read_file(app_data / "plugin-mutation.lock"), "left by someone");
}

TEST(PluginMutationLock, AFolderThatCannotBeMadeGivesTheSystemText) {
    test::TempDir dir;
    test::write_file(dir / "app-data", "a file in the folder's place");
    auto lock = acquire_plugin_mutation_lock(dir / "app-data");
    ASSERT_FALSE(lock);
    // A plain file under the folder's name is reported as "already exists" and is not accepted as
    // the folder.
    EXPECT_EQ(lock.error(), test::os_error_text(EEXIST, 183));

    // Set only now, so the first half above gets its error from the real file system and this half
    // from the hook.
    FaultHookGuard guard([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::CreateDir) return make_windows_io_error(5);
        return std::nullopt;
    });
    auto denied = acquire_plugin_mutation_lock(dir / "other");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Access is denied. (os error 5)");
}

TEST(PluginMutationLock, LinksAreRefusedBeforeOpening) {
    test::TempDir dir;
    auto real = dir / "real";
    ASSERT_TRUE(fs::create_dirs(real));
    ASSERT_TRUE(fs::create_symlink(real, dir / "through-link"));
    // Here the link is a parent of the app data folder, not the folder itself; each existing part
    // of the path has to be checked.
    auto via_link = acquire_plugin_mutation_lock(dir / "through-link" / "com.kestrelbloom.manager");
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error(), kLinks);
    // Nothing was created on the far side of the link, so the refusal comes before the folders are
    // made.
    EXPECT_FALSE(fs::exists_nofollow(real / "com.kestrelbloom.manager"));

    auto app_data = dir / "app-data";
    ASSERT_TRUE(fs::create_dirs(app_data));
    test::write_file(dir / "elsewhere.lock", "");
    // This time the folders are real and the lock file's own name is the link.
    ASSERT_TRUE(fs::create_symlink(dir / "elsewhere.lock", app_data / "plugin-mutation.lock"));
    auto lock_link = acquire_plugin_mutation_lock(app_data);
    ASSERT_FALSE(lock_link);
    EXPECT_EQ(lock_link.error(), kLinks);
}

TEST(PluginMutationLock, ALinkThatAppearsWhileOpeningIsRefusedAndNothingStaysLocked) {
    test::TempDir dir;
    auto app_data = dir / "app-data";
    auto moved = dir / "moved";
    ASSERT_TRUE(fs::create_dirs(app_data));
    {
        // Just before the lock file is opened, the folder is swapped for a link to itself.
        FaultHookGuard guard([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            // The path is free of links when it is first checked and changes just before the file
            // is created. The open then succeeds through the new link, so a further check after
            // opening has to notice it. Testing for the moved folder makes the swap happen once,
            // even if the hook is called again.
            if (op == fs::FileOp::Create && path.filename() == "plugin-mutation.lock" && !fs::exists_nofollow(moved)) {
                // Not through the file seam: the hook must not run inside itself.
                std::filesystem::rename(app_data, moved);
                std::filesystem::create_directory_symlink(moved, app_data);
            }
            return std::nullopt;
        });
        auto lock = acquire_plugin_mutation_lock(app_data);
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error(), kLinks);
    }
    // The lock file lies in the real folder, which shows that the open had gone through before the
    // refusal.
    EXPECT_TRUE(fs::exists_nofollow(moved / "plugin-mutation.lock"));
    // The refused attempt must have closed its handle, or this acquire on the same file would be
    // busy.
    EXPECT_TRUE(acquire_plugin_mutation_lock(moved));
}

TEST(PluginMutationLock, AFailingLockCallIsAnIoErrorEnding) {
    test::TempDir dir;
    FaultHookGuard guard([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        // ENOLCK means the system could not provide a lock, not that someone else holds it.
        if (op == fs::FileOp::Lock) return io_error_from_errno(ENOLCK);
        return std::nullopt;
    });
    auto lock = acquire_plugin_mutation_lock(dir.path());
    ASSERT_FALSE(lock);
    // The advice to the user stays the same, but the ending tells this failure apart from a lock
    // that would block.
    EXPECT_EQ(lock.error(), kBusy + "lock acquisition failed due to I/O error");
}

}  // namespace
}  // namespace kb
