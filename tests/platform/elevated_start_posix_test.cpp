#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/elevated_start.hpp"
#include "support/temp_dir.hpp"

namespace kb::sys {
namespace {

// A stand-in for pkexec with a fixed verdict: a script that ends with an exit code or, when
// allowed, turns into the program as pkexec does.
std::filesystem::path fake_pkexec(const test::TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(ElevatedStartWithPkexec, VerdictsOfThePrompt) {
    test::TempDir dir;
    const ElevatedStart start{"/bin/sleep", {"2"}, "secret input"};

    auto dismissed = start_elevated_with_pkexec(start, fake_pkexec(dir, "dismissed", "exit 126"));
    ASSERT_FALSE(dismissed);
    EXPECT_EQ(dismissed.error(), "Operation canceled (os error 125)");
    EXPECT_EQ(dismissed.error(), cancelled_prompt_text());

    auto refused = start_elevated_with_pkexec(start, fake_pkexec(dir, "refused", "exit 127"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied (os error 13)");

    auto broken = start_elevated_with_pkexec(start, fake_pkexec(dir, "broken", "exit 3"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "The elevated start ended with exit code 3.");

    auto missing = start_elevated_with_pkexec(start, dir / "no-such-pkexec");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // Accepted: the start returns once the process has become the program, while it runs.
    const auto before = std::chrono::steady_clock::now();
    auto accepted = start_elevated_with_pkexec(start, fake_pkexec(dir, "accepting", "sleep 0.3; exec \"$@\""));
    EXPECT_TRUE(accepted) << accepted.error();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

TEST(ElevatedStartForTest, ScriptedAnswers) {
    test::TempDir dir;
    // The program writes what arrived on its standard input, in the environment it was given.
    const ElevatedStart start{"/bin/sh", {"-c", "cat > " + (dir / "input").string() + "; env > " + (dir / "env").string()}, "handed over"};
    EXPECT_EQ(start_elevated_for_test(start, TestPromptAnswer::Decline, {}).error(), cancelled_prompt_text());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(start_elevated_for_test(start, TestPromptAnswer::Hang, std::chrono::milliseconds(300)).error(),
              cancelled_prompt_text());
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_TRUE(test::names_in(dir.path()).empty());

    ASSERT_TRUE(start_elevated_for_test(start, TestPromptAnswer::Accept, {}));
    for (int i = 0; i < 100 && !std::filesystem::exists(dir / "env"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(test::read_file(dir / "input"), "handed over");
    EXPECT_EQ(test::read_file(dir / "env").find("HOME="), std::string::npos);
}

}  // namespace
}  // namespace kb::sys
