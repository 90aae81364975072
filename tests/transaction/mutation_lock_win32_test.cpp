// Windows only: the plug-in lock against a second process. Windows cannot fork, so the test
// program starts itself again as the holder (the POSIX tests fork one).
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

const std::string kWouldBlock =
    "Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. "
    "lock acquisition failed because the operation would block";

// Names the app-data folder whose lock the program, started again, is to hold.
constexpr const char* kHolderVariable = "KB_TEST_PLUGIN_LOCK_HOLDER";

// The holder's side: takes the lock, says whether it holds it, and keeps it until its input
// says "end" (it then ends at once, letting go of nothing itself) or closes.
class HoldTheLock : public ::testing::Test {
    void TestBody() override {
        auto lock = acquire_plugin_mutation_lock(fs::path_from_utf8(std::getenv(kHolderVariable)).value());
        std::printf("held:%c\n", lock ? '1' : '0');
        std::fflush(stdout);
        std::string order;
        std::getline(std::cin, order);
        if (order == "end") std::_Exit(0);
    }
};

// Only in the program started as the holder, so that no other run lists it.
[[maybe_unused]] const bool kHolderRegistered = [] {
    if (!std::getenv(kHolderVariable)) return false;
    ::testing::RegisterTest("PluginMutationLockHolder", "HoldTheLock", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new HoldTheLock; });
    return true;
}();

std::filesystem::path this_program() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

class LockHolderProcess {
public:
    explicit LockHolderProcess(const fs::Path& app_data) {
        test::set_variable(kHolderVariable, test::text_of(app_data));
        process_ = std::make_unique<test::PipedProcess>(
            this_program(), std::vector<std::string>{"--gtest_filter=PluginMutationLockHolder.HoldTheLock"});
        test::unset_variable(kHolderVariable);
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto piece = process_->read(std::chrono::seconds(1));
            if (!piece) break;
            said += *piece;
            if (auto at = said.find("held:"); at != std::string::npos && said.size() > at + 5) {
                holds_ = said[at + 5] == '1';
                answered_ = true;
                break;
            }
        }
    }
    ~LockHolderProcess() {
        if (process_) process_->finish();
    }

    bool answered() const { return answered_; }
    bool holds() const { return holds_; }

    // Lets go of the lock as its program ends.
    int let_go() { return std::exchange(process_, nullptr)->finish(); }
    // Ends at once, the lock still taken.
    int end() {
        process_->write("end\n");
        return std::exchange(process_, nullptr)->finish();
    }

private:
    std::unique_ptr<test::PipedProcess> process_;
    bool answered_ = false;
    bool holds_ = false;
};

TEST(PluginMutationLock, AnotherProcessHoldingItMakesThisOneBusy) {
    test::TempDir dir;
    LockHolderProcess holder(dir.path());
    ASSERT_TRUE(holder.answered());
    ASSERT_TRUE(holder.holds());
    auto attempt = acquire_plugin_mutation_lock(dir.path());
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error(), kWouldBlock);

    EXPECT_EQ(holder.let_go(), 0);
    EXPECT_TRUE(acquire_plugin_mutation_lock(dir.path()));
}

TEST(PluginMutationLock, AnotherProcessCannotTakeItWhileThisOneHolds) {
    test::TempDir dir;
    auto mine = acquire_plugin_mutation_lock(dir.path());
    ASSERT_TRUE(mine);
    LockHolderProcess other(dir.path());
    ASSERT_TRUE(other.answered());
    EXPECT_FALSE(other.holds());
}

TEST(PluginMutationLock, AHolderThatEndsWithoutLettingGoLeavesTheFileButNoLock) {
    test::TempDir dir;
    LockHolderProcess holder(dir.path());
    ASSERT_TRUE(holder.answered());
    ASSERT_TRUE(holder.holds());
    ASSERT_FALSE(acquire_plugin_mutation_lock(dir.path()));
    EXPECT_EQ(holder.end(), 0);
    EXPECT_TRUE(fs::exists_nofollow(dir / "plugin-mutation.lock"));
    auto next = acquire_plugin_mutation_lock(dir.path());
    EXPECT_TRUE(next) << next.error();
}

}  // namespace
}  // namespace kb

#endif  // _WIN32
