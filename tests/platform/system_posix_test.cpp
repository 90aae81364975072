// Process checks against a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system.hpp"

namespace kb {
namespace {

TEST(Processes, RunningAndEndedProcesses) {
    EXPECT_EQ(sys::current_process_id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(sys::process_is_running(sys::current_process_id()));
    EXPECT_FALSE(sys::process_is_running(0));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and buffered output copied from the test program.
    if (child == 0) ::_exit(0);
    // Until it is waited for, an ended child keeps its id as a zombie.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(sys::process_is_running(static_cast<std::uint32_t>(child)));
}

}  // namespace
}  // namespace kb
