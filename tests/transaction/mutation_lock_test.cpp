#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A second process that takes the lock and holds it until it is told to let go or is killed.
class LockHolderProcess {
public:
    explicit LockHolderProcess(const fs::Path& app_data) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            auto lock = acquire_plugin_mutation_lock(app_data);
            char answer = lock ? '1' : '0';
            (void)!::write(ready[1], &answer, 1);
            char byte;
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char answer = 0;
        if (::read(ready[0], &answer, 1) == 1) holds_ = answer == '1';
        ::close(ready[0]);
    }
    ~LockHolderProcess() {
        if (pid_ > 0) kill();
    }

    bool holds() const { return holds_; }

    void let_go() {
        char byte = 'x';
        (void)!::write(go_, &byte, 1);
        wait();
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        wait();
    }

private:
    void wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(go_);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int go_ = -1;
    bool holds_ = false;
};

TEST(PluginMutationLock, ASecondHandleInTheSameProcessIsBusyUntilTheFirstCloses) {
    test::TempDir dir;
    auto app_data = dir / "com.kestrelbloom.manager";
    std::optional<Result<PluginMutationLock>> first(acquire_plugin_mutation_lock(app_data));
    ASSERT_TRUE(first->has_value()) << first->error();

    auto second = acquire_plugin_mutation_lock(app_data);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kWouldBlock);

    std::string from_thread;
    std::thread([&] {
        auto attempt = acquire_plugin_mutation_lock(app_data);
        from_thread = attempt ? "taken" : attempt.error();
    }).join();
    EXPECT_EQ(from_thread, kWouldBlock);

    first.reset();
    auto third = acquire_plugin_mutation_lock(app_data);
    EXPECT_TRUE(third) << third.error();
    EXPECT_TRUE(fs::exists_nofollow(app_data / "plugin-mutation.lock"));
}

TEST(PluginMutationLock, MovingTheTokenKeepsTheLockAndOverwritingReleasesIt) {
    test::TempDir dir;
    auto first = acquire_plugin_mutation_lock(dir.path());
    ASSERT_TRUE(first);
    PluginMutationLock moved = std::move(*first);
    EXPECT_FALSE(acquire_plugin_mutation_lock(dir.path()));

    test::TempDir other;
    auto elsewhere = acquire_plugin_mutation_lock(other.path());
    ASSERT_TRUE(elsewhere);
    moved = std::move(*elsewhere);  // the lock in `dir` is released
    EXPECT_TRUE(acquire_plugin_mutation_lock(dir.path()));
    EXPECT_FALSE(acquire_plugin_mutation_lock(other.path()));
}

TEST(PluginMutationLock, AnotherProcessHoldingItMakesThisOneBusy) {
    test::TempDir dir;
    LockHolderProcess holder(dir.path());
    ASSERT_TRUE(holder.holds());
    auto attempt = acquire_plugin_mutation_lock(dir.path());
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error(), kWouldBlock);

    holder.let_go();
    EXPECT_TRUE(acquire_plugin_mutation_lock(dir.path()));
}

TEST(PluginMutationLock, AnotherProcessCannotTakeItWhileThisOneHolds) {
    test::TempDir dir;
    auto mine = acquire_plugin_mutation_lock(dir.path());
    ASSERT_TRUE(mine);
    LockHolderProcess other(dir.path());
    EXPECT_FALSE(other.holds());
}

TEST(PluginMutationLock, AKilledHolderLeavesTheFileButNoLock) {
    test::TempDir dir;
    LockHolderProcess holder(dir.path());
    ASSERT_TRUE(holder.holds());
    ASSERT_FALSE(acquire_plugin_mutation_lock(dir.path()));
    holder.kill();
    EXPECT_TRUE(fs::exists_nofollow(dir / "plugin-mutation.lock"));
    auto next = acquire_plugin_mutation_lock(dir.path());
    EXPECT_TRUE(next) << next.error();
}

TEST(PluginMutationLock, AMissingAppDataFolderIsCreatedAndTheLockFileNeverTruncated) {
    test::TempDir dir;
    auto app_data = dir / "roaming" / "deeper" / "com.kestrelbloom.manager";
    {
        auto lock = acquire_plugin_mutation_lock(app_data);
        ASSERT_TRUE(lock) << lock.error();
    }
    EXPECT_TRUE(fs::status(app_data)->is_directory());
    EXPECT_EQ(fs::status(app_data / "plugin-mutation.lock")->size, 0u);

    test::write_file(app_data / "plugin-mutation.lock", "left by someone");
    ASSERT_TRUE(acquire_plugin_mutation_lock(app_data));
    EXPECT_EQ(test::read_file(app_data / "plugin-mutation.lock"), "left by someone");
}

TEST(PluginMutationLock, AFolderThatCannotBeMadeGivesTheSystemText) {
    test::TempDir dir;
    test::write_file(dir / "app-data", "a file in the folder's place");
    auto lock = acquire_plugin_mutation_lock(dir / "app-data");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "File exists (os error 17)");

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
    auto via_link = acquire_plugin_mutation_lock(dir / "through-link" / "com.kestrelbloom.manager");
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error(), kLinks);
    EXPECT_FALSE(fs::exists_nofollow(real / "com.kestrelbloom.manager"));

    auto app_data = dir / "app-data";
    ASSERT_TRUE(fs::create_dirs(app_data));
    test::write_file(dir / "elsewhere.lock", "");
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
    EXPECT_TRUE(fs::exists_nofollow(moved / "plugin-mutation.lock"));
    EXPECT_TRUE(acquire_plugin_mutation_lock(moved));
}

TEST(PluginMutationLock, AFailingLockCallIsAnIoErrorEnding) {
    test::TempDir dir;
    FaultHookGuard guard([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Lock) return io_error_from_errno(ENOLCK);
        return std::nullopt;
    });
    auto lock = acquire_plugin_mutation_lock(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), kBusy + "lock acquisition failed due to I/O error");
}

}  // namespace
}  // namespace kb
