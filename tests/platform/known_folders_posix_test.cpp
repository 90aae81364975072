/*
 * Checks how the known folders are worked out from environment variables. Each test points the
 * user's folders into a temporary directory, then changes single variables and asks again, so the
 * lookups have to read the environment at every call. An absolute XDG value wins, otherwise the
 * folder is built from HOME, and without an absolute HOME there is an error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/known_folders.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

TEST(KnownFolders, XdgFoldersWhenSetAndAbsolute) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    EXPECT_EQ(*known_folders::roaming_app_data(), dir / "appdata");
    EXPECT_EQ(*known_folders::documents(), dir / "Documents");
    EXPECT_EQ(*known_folders::user_config(), dir / "config");
}

TEST(KnownFolders, HomeFoldersWhenXdgIsUnsetEmptyOrRelative) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    test::unset_variable("XDG_DATA_HOME");
    test::set_variable("XDG_DOCUMENTS_DIR", "");
    // A relative value counts as no value, so the answer is .config under HOME and not
    // relative/config.
    test::set_variable("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(*known_folders::roaming_app_data(), dir / ".local/share");
    EXPECT_EQ(*known_folders::documents(), dir / "Documents");
    EXPECT_EQ(*known_folders::user_config(), dir / ".config");
}

TEST(KnownFolders, UnknownPathWithoutAnAbsoluteHome) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(home ? home : "(unset)");
        test::unset_variable("XDG_DATA_HOME");
        // Being relative, this value cannot stand in for a missing HOME.
        test::set_variable("XDG_DOCUMENTS_DIR", "Documents");
        test::unset_variable("XDG_CONFIG_HOME");
        if (home) test::set_variable("HOME", home);
        else test::unset_variable("HOME");
        for (auto folder : {known_folders::roaming_app_data(), known_folders::documents(), known_folders::user_config()}) {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error(), "unknown path");
        }
    }
}

}  // namespace
}  // namespace kb
