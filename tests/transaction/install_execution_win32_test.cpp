// Windows only: staged files of another user, who is a SID there (the POSIX test names a user
// id), and a crash part-way, in the test program started again (the POSIX test forks).
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/atomic_file.hpp"
#include "support/install_fixture.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "transaction/install_execution_fixture.hpp"
#include "transaction/staged_files.hpp"

namespace kb {
namespace {

using test::InstallFixture;

TEST_F(InstallExecutionTest, StagedFilesOfAnotherUserAreRefusedWhenTheRunNamesTheUser) {
    auto staged = fs::open_read(fx.package() / "Readme.txt");
    ASSERT_TRUE(staged);
    auto me = fs::owner_of(*staged);
    ASSERT_TRUE(me) << io_error_text(me.error());
    staged->close();
    ASSERT_TRUE(me->sid.starts_with("S-1-")) << me->sid;

    // The local system account: the staged files are this user's, not its.
    const fs::Owner system{"S-1-5-18"};
    ASSERT_NE(*me, system);
    auto other = execute_installation_plan(fx.package(), plan(), "skip", true, InstallOptions{system, {}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), std::string(kForeignStagedFile) + "Synth.vst3/Contents/x86_64-win/Synth.vst3");
    EXPECT_FALSE(std::filesystem::exists(fx.destination()));

    auto mine = execute_installation_plan(fx.package(), plan(), "skip", true, InstallOptions{*me, {}});
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(InstallFixture::snapshot(fx.destination()), InstallFixture::snapshot(fx.package()));
}

// A path such as "\\Plugins" names the current drive's root: the install must open the root of
// the destination's own drive, whichever drive the process stands on.
TEST_F(InstallExecutionTest, TheDestinationIsReachedOnItsOwnDriveFromAnotherCurrentDrive) {
    const std::wstring own = fx.root().root_name().native();
    std::wstring other;
    const DWORD drives = ::GetLogicalDrives();
    for (wchar_t letter = L'A'; letter <= L'Z' && other.empty(); ++letter) {
        std::wstring root = std::wstring(1, letter) + L":\\";
        if ((drives & (1u << (letter - L'A'))) && ::_wcsnicmp(root.c_str(), own.c_str(), 2) != 0 &&
            ::GetDriveTypeW(root.c_str()) == DRIVE_FIXED)
            other = root;
    }
    if (other.empty()) GTEST_SKIP() << "this machine has one fixed drive";
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(other);
    auto run = execute(plan());
    std::filesystem::current_path(before);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(InstallFixture::snapshot(fx.destination()), InstallFixture::snapshot(fx.package()));
}

// ---- A crash part-way: nothing truncated under a real name, and a retry works. -----------

using Snapshot = std::map<std::string, std::string>;

// Names the fixture's root folder and the crash point ("{point} {root}") of the program
// started again to crash.
constexpr const char* kCrashVariable = "KB_TEST_INSTALL_CRASH";

struct CrashPoint {
    const char* name;
    bool leaves_temporary;
};
const CrashPoint kCrashPoints[] = {
    {"half-way through writing the binary", true},
    {"every file written, none flushed yet", true},
    {"the first file in place", true},
    {"every file in place, their folders not yet flushed", false},
};

// Whether the install crashes at this call; `writes` counts the binary's writes.
bool crashes_at(std::size_t point, const InstallationPlan& p, const fs::Path& destination, fs::FileOp op,
                const fs::Path& path, int& writes) {
    const fs::Path binary = fs::path_from_utf8(p.files[0].destination_path).value();
    switch (point) {
        case 0: return op == fs::FileOp::Write && (path == binary || is_temporary_for(path, binary)) && ++writes == 2;
        case 1: return op == fs::FileOp::Flush && is_temporary_for(path, binary);
        case 2: return op == fs::FileOp::Rename && path == fs::path_from_utf8(p.files[1].destination_path).value();
        default: return op == fs::FileOp::Flush && path == destination;
    }
}

// The crashing side: the fixture's plan run again, ended at once at the point.
class CrashTheInstall : public ::testing::Test {
    void TestBody() override {
        const std::string given = std::getenv(kCrashVariable);
        const std::size_t point = std::stoul(given.substr(0, given.find(' ')));
        const fs::Path root = fs::path_from_utf8(given.substr(given.find(' ') + 1)).value();
        const fs::Path package = root / "app-data" / "staging" / "extracted" / "pkg-1";
        const fs::Path destination = root / "plugins" / "VST3";
        std::vector<std::string> files;
        for (const auto& [relative, bytes] : crash_package()) files.push_back(relative);
        auto p = build_installation_plan(package, destination, files);
        if (!p) std::_Exit(2);
        int writes = 0;
        fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            if (crashes_at(point, *p, destination, op, path, writes)) std::_Exit(42);
            return std::nullopt;
        });
        (void)execute_installation_plan(package, *p, "skip", true);
        std::_Exit(1);
    }
};

// Only in the program started again to crash, so that no other run lists it.
[[maybe_unused]] const bool kCrashRegistered = [] {
    if (!std::getenv(kCrashVariable)) return false;
    ::testing::RegisterTest("InstallCrashChild", "CrashTheInstall", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new CrashTheInstall; });
    return true;
}();

std::filesystem::path this_program() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

TEST_F(InstallCrashTest, ACrashLeavesNoPartialPluginAndTheRetryCompletes) {
    auto p = plan();
    const Snapshot package = InstallFixture::snapshot(fx.package());
    for (std::size_t point = 0; point < std::size(kCrashPoints); ++point) {
        const char* name = kCrashPoints[point].name;
        std::filesystem::remove_all(fx.root() / "plugins");
        auto crashed = test::run_process(this_program(), {"--gtest_filter=InstallCrashChild.CrashTheInstall"}, {},
                                         {std::string(kCrashVariable) + "=" + std::to_string(point) + " " +
                                          test::text_of(fx.root())});
        ASSERT_EQ(crashed.exit_code, 42) << name << ": the install ended before the crash point\n" << crashed.out;

        // Under its real name a file is whole or absent; only temporary names hold anything else.
        bool temporary_left = false;
        for (const auto& [file, bytes] : InstallFixture::snapshot(fx.destination())) {
            if (file.ends_with("/")) continue;
            if (fs::is_temp_file_name(fs::entry_name(fs::path_from_utf8(file).value()))) {
                temporary_left = true;
                continue;
            }
            ASSERT_TRUE(package.contains(file)) << name << ": " << file;
            EXPECT_TRUE(bytes == package.at(file)) << name << ": " << file << " holds " << bytes.size() << " bytes";
        }
        EXPECT_EQ(temporary_left, kCrashPoints[point].leaves_temporary) << name;

        auto retry = execute_installation_plan(fx.package(), p, "skip", true);
        ASSERT_TRUE(retry) << name << ": " << retry.error();
        EXPECT_EQ(retry->copied.size() + retry->skipped.size(), p.files.size()) << name;
        // The leftovers went with the retry.
        EXPECT_TRUE(InstallFixture::snapshot(fx.destination()) == package) << name;
    }
}

}  // namespace
}  // namespace kb

#endif  // _WIN32
