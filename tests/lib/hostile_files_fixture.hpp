#pragma once
// A home whose app-data folder the driver uses, for the tests of what a careless user or a
// hostile program may leave in the app's folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb {

// Long enough for any sound answer on a loaded machine, far too short for a walk of the disk.
inline constexpr auto kPatience = std::chrono::seconds(20);

class HostileFilesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::Path home = dir / "home";
    std::optional<test::ScopedUserFolders> folders;
    // Where the user folders put the roaming app data, on every system.
    fs::Path app_data = home / "appdata" / "com.kestrelbloom.manager";
    fs::Path staging = app_data / "staging";

    void SetUp() override {
        std::filesystem::create_directories(home);
        folders.emplace(home);
    }
};

}  // namespace kb
