// Windows only: the real program's second start against a first instance that this test
// process holds on the user's own instance pipe (the POSIX tests fork one as another user;
// Windows has no such second user here, and its command lines cannot reach 1 MiB).
#ifdef _WIN32
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "framework/single_instance.hpp"
#include "support/subprocess.hpp"

namespace kb {
namespace {

TEST(ProcessEntry, ASecondStartHandsItsLinkToTheRunningInstanceAndEnds) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> links;
    auto pipe = framework::single_instance_folder("com.kestrelbloom.manager");
    ASSERT_TRUE(pipe) << pipe.error();
    auto first = framework::claim_single_instance(*pipe, {{"C:\\kb.exe"}, "C:\\"}, [&](framework::SecondStart start) {
        std::lock_guard lock(mutex);
        links.push_back(start.arguments.size() > 1 ? start.arguments[1] : std::string());
        changed.notify_all();
    });
    ASSERT_TRUE(first) << first.error();
    if (!std::holds_alternative<std::unique_ptr<framework::InstanceListener>>(*first))
        GTEST_SKIP() << "Kestrelbloom is running for this user";

    const std::string link = "kestrelbloom://plugin/caf\xC3\xA9-\xE2\x82\xAC";
    auto handed = test::run_process(test::built_program("kestrelbloom"), {link});
    EXPECT_EQ(handed.exit_code, 0) << handed.err;
    EXPECT_EQ(handed.out + handed.err, "");
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !links.empty(); }));
    EXPECT_EQ(links, std::vector<std::string>{link});
}

}  // namespace
}  // namespace kb

#endif  // _WIN32
