// Installs on Windows, where the root of a path carries its drive and a bare "\" is the root of
// the current folder's drive.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/install_fixture.hpp"
#include "transaction/install_execution.hpp"
#include "transaction/installation_plan.hpp"

namespace kb {
namespace {

// The root of a drive other than `drive` ("C:"), if the system has one.
std::optional<std::wstring> other_drive_root(const std::wstring& drive) {
    const DWORD drives = ::GetLogicalDrives();
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        if (!(drives & (1u << (letter - L'A')))) continue;
        std::wstring root = {letter, L':', L'\\'};
        if (_wcsnicmp(root.c_str(), drive.c_str(), 2) != 0 && ::GetDriveTypeW(root.c_str()) == DRIVE_FIXED) return root;
    }
    return std::nullopt;
}

class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const std::wstring& folder) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedCurrentFolder() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

TEST(InstallExecutionWindows, TheFilesLandOnTheDestinationsDriveWhateverTheCurrentFolder) {
    test::InstallFixture fx(test::PackageFiles{{"Synth.vst3", "module"}, {"Presets/Init.vstpreset", "preset"}});
    auto other = other_drive_root(fx.root().root_name().native());
    if (!other) GTEST_SKIP() << "one drive only";
    ScopedCurrentFolder current(*other);
    auto plan = build_installation_plan(fx.package(), fx.destination(), fx.package_files());
    ASSERT_TRUE(plan) << plan.error();
    auto run = execute_installation_plan(fx.package(), *plan, "skip", true);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, "completed");
    EXPECT_EQ(test::InstallFixture::snapshot(fx.destination()), test::InstallFixture::snapshot(fx.package()));
    // Nothing was made below the other drive's root in the destination's name.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*other) / fx.destination().relative_path()));
}

}  // namespace
}  // namespace kb
