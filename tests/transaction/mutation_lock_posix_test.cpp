// The plug-in lock against a second process, forked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

const std::string kBusy =
    "Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. ";
// The advice to the user comes first and the technical reason is added at the end; the tests
// compare the whole text.
const std::string kWouldBlock = kBusy + "lock acquisition failed because the operation would block";

// A second process that takes the lock and holds it until it is told to let go or is killed.
class LockHolderProcess {
public:
    // Forks a child that tries the lock, sends '1' or '0' through the ready pipe and then waits on
    // the go pipe. The parent waits for that answer, so once the constructor returns holds() is
    // settled and no sleep is needed.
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
            // Blocks here with the lock in hand until let_go() sends a byte. The child then leaves
            // through _exit, which skips destructors and the parent's copied exit handlers, so the
            // lock ends with the process.
            char byte;
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char answer = 0;
        // A child that dies before answering closes its end of the pipe; the read then returns 0
        // and holds_ stays false.
        if (::read(ready[0], &answer, 1) == 1) holds_ = answer == '1';
        ::close(ready[0]);
    }
    ~LockHolderProcess() {
        // After let_go() or kill() the id is back at -1, so the child is not signalled twice.
        if (pid_ > 0) kill();
    }

    bool holds() const { return holds_; }

    void let_go() {
        char byte = 'x';
        (void)!::write(go_, &byte, 1);
        wait();
    }
    // SIGKILL cannot be caught, so the child gets no chance to clean up after itself.
    void kill() {
        ::kill(pid_, SIGKILL);
        wait();
    }

private:
    // Returns once the child has really ended and its descriptors are closed. That is why a test
    // may try the lock straight afterwards.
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
    // The file outlives its holder, so its presence says nothing about whether the lock is held.
    EXPECT_TRUE(fs::exists_nofollow(dir / "plugin-mutation.lock"));
    auto next = acquire_plugin_mutation_lock(dir.path());
    EXPECT_TRUE(next) << next.error();
}

}  // namespace
}  // namespace kb
