// The install on POSIX: a crash part-way in a forked process, and staged files of another
// user (by user id).
#include "transaction/install_execution.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/atomic_file.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "support/install_fixture.hpp"
#include "transaction/install_execution_fixture.hpp"
#include "transaction/installation_plan.hpp"
#include "transaction/staged_files.hpp"

namespace kb {
namespace {

using test::InstallFixture;
using Snapshot = std::map<std::string, std::string>;

// ---- A crash part-way: nothing truncated under a real name, and a retry works. -----------

// Runs the install in a child process that ends at once, as a crash would, at the first file
// call the hook accepts.
void install_and_crash(const fs::Path& package, const InstallationPlan& plan,
                       std::function<bool(fs::FileOp, const fs::Path&)> crash_at) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The hook is set after the fork, so it exists only in the child, and the parent's retry
        // runs without it.
        fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            // _exit skips destructors, exit handlers and stream flushing, so no cleanup code gets
            // to remove a half-written file. Status 42 marks the chosen point; an install that
            // runs to its end exits with 1 instead.
            if (crash_at(op, path)) ::_exit(42);
            return std::nullopt;
        });
        (void)execute_installation_plan(package, plan, "skip", true);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42) << "the install ended before the crash point";
}

TEST_F(InstallCrashTest, ACrashLeavesNoPartialPluginAndTheRetryCompletes) {
    auto p = plan();
    const fs::Path binary = p.files[0].destination_path;
    struct Point {
        const char* name;
        std::function<bool(fs::FileOp, const fs::Path&)> crash_at;
        bool leaves_temporary;
    };
    // The first crash point counts through a reference to this variable. The child increments its
    // own copy of it, so the parent's value does not move.
    int writes = 0;
    std::vector<Point> points = {
        {"half-way through writing the binary",
         [&](fs::FileOp op, const fs::Path& path) {
             // Accepts the real name as well as the temporary one, so a copy written straight to
             // its destination would be caught too. The && chain counts only writes to the binary,
             // and the second of them is the crash.
             bool binary_bytes = path == binary || is_temporary_for(path, binary);
             return op == fs::FileOp::Write && binary_bytes && ++writes == 2;
         },
         true},
        {"every file written, none flushed yet",
         [&](fs::FileOp op, const fs::Path& path) { return op == fs::FileOp::Flush && is_temporary_for(path, binary); },
         true},
        {"the first file in place",
         [&](fs::FileOp op, const fs::Path& path) {
             // The crash comes at the rename of the second planned file, before that file has its
             // real name.
             return op == fs::FileOp::Rename && path == fs::Path(p.files[1].destination_path);
         },
         true},
        {"every file in place, their folders not yet flushed",
         [&](fs::FileOp op, const fs::Path& path) { return op == fs::FileOp::Flush && path == fx.destination(); },
         false},
    };
    const Snapshot package = InstallFixture::snapshot(fx.package());
    for (const Point& point : points) {
        // Each crash point starts without a plug-in folder, so files from the previous round can
        // neither be skipped nor mistaken for leftovers.
        std::filesystem::remove_all(fx.root() / "plugins");
        writes = 0;
        install_and_crash(fx.package(), p, point.crash_at);

        // Under its real name a file is whole or absent; only temporary names hold anything else.
        bool temporary_left = false;
        for (const auto& [name, bytes] : InstallFixture::snapshot(fx.destination())) {
            if (name.ends_with("/")) continue;
            if (fs::is_temp_file_name(fs::entry_name(fs::Path(name)))) {
                temporary_left = true;
                continue;
            }
            ASSERT_TRUE(package.contains(name)) << point.name << ": " << name;
            // Compared inside EXPECT_TRUE because a failed EXPECT_EQ would print both strings, and
            // the binary is 3 MiB; the message gives only its size.
            EXPECT_TRUE(bytes == package.at(name)) << point.name << ": " << name << " holds " << bytes.size() << " bytes";
        }
        EXPECT_EQ(temporary_left, point.leaves_temporary) << point.name;

        auto retry = execute_installation_plan(fx.package(), p, "skip", true);
        ASSERT_TRUE(retry) << point.name << ": " << retry.error();
        // Files that survived the crash may be skipped and the others copied, so only the sum is
        // fixed: each planned file must be accounted for.
        EXPECT_EQ(retry->copied.size() + retry->skipped.size(), p.files.size()) << point.name;
        // The leftovers went with the retry.
        EXPECT_TRUE(InstallFixture::snapshot(fx.destination()) == package) << point.name;
    }
}

TEST_F(InstallExecutionTest, StagedFilesOfAnotherUserAreRefusedWhenTheRunNamesTheUser) {
    const fs::Owner me{static_cast<std::uint32_t>(::geteuid())};
    // The staged files belong to the user running the test, so naming the next user id makes them
    // foreign without a second account or root rights.
    auto other = execute_installation_plan(fx.package(), plan(), "skip", true, InstallOptions{fs::Owner{me.user_id + 1}, {}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), std::string(kForeignStagedFile) + "Synth.vst3/Contents/x86_64-win/Synth.vst3");
    // The refusal has to come before anything is created, the destination folder included.
    EXPECT_FALSE(std::filesystem::exists(fx.destination()));

    // The same call with the real user id must succeed, which shows that the refusal came from the
    // owner alone.
    auto mine = execute_installation_plan(fx.package(), plan(), "skip", true, InstallOptions{me, {}});
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(InstallFixture::snapshot(fx.destination()), InstallFixture::snapshot(fx.package()));
}

}  // namespace
}  // namespace kb
