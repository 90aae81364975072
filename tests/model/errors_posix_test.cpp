// The elevation answer against the POSIX user: root, and a process dropped to another user.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/errors.hpp"

namespace kb {
namespace {

TEST(Elevation, EffectiveRootStandsForAnElevatedToken) {
    auto elevated = is_process_elevated();
    ASSERT_TRUE(elevated);
    EXPECT_EQ(*elevated, ::geteuid() == 0);
}

TEST(Elevation, AProcessWithoutRootIsNotElevated) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        auto elevated = is_process_elevated();
        ::_exit(!elevated ? 2 : (*elevated ? 1 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kb
