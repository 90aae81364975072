// The known folders as Windows names them: the shell's own answer for the current user.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/known_folders.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

TEST(KnownFoldersWindows, TheUsersFoldersAreAbsoluteFoldersAndTheConfigurationIsTheAppData) {
    auto roaming = known_folders::roaming_app_data();
    auto documents = known_folders::documents();
    ASSERT_TRUE(roaming) << roaming.error();
    ASSERT_TRUE(documents) << documents.error();
    for (const std::filesystem::path& folder : {*roaming, *documents}) {
        EXPECT_TRUE(folder.is_absolute()) << test::text_of(folder);
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << test::text_of(folder);
    }
    EXPECT_EQ(known_folders::user_config(), roaming);
}

// The test run points the user's folders elsewhere as every test's user folders do; the
// folders follow, and without them the answer is "unknown path".
TEST(KnownFoldersWindows, TheFoldersFollowTheUsersFoldersOfTheTest) {
    test::TempDir dir;
    {
        test::ScopedUserFolders folders(dir.path());
        EXPECT_EQ(known_folders::roaming_app_data(), dir / "appdata");
        EXPECT_EQ(known_folders::documents(), dir / "Documents");
        test::forget_user_folders();
        for (auto folder : {known_folders::roaming_app_data(), known_folders::documents()}) {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error(), "unknown path");
        }
    }
    EXPECT_NE(known_folders::roaming_app_data(), dir / "appdata");
}

}  // namespace
}  // namespace kb
