// Where the elevated helper's protected roots and its own records come from: the setting folder
// and the state folder this test build fixes, filled as root would fill them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/helper_ground.hpp"
#include "support/helper_roots.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;

bool listed(const stdfs::path& folder) {
    const auto roots = helper_ground::helper_protected_roots();
    return std::find(roots.begin(), roots.end(), stdfs::canonical(folder)) != roots.end();
}

TEST(HelperGround, ARootIsAFolderOfTheHelpersOwnThatNobodyElseMayWrite) {
    test::TempDir dir;
    const struct {
        const char* name;
        stdfs::perms mode;
        bool given_away;  // to another user (only root can)
        bool protected_root;
    } cases[] = {
        {"closed", stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_exec, false, true},
        {"open to the group", stdfs::perms::owner_all | stdfs::perms::group_write, false, false},
        {"open to all", stdfs::perms::all, false, false},
        {"another user's", stdfs::perms::owner_all, true, false},
    };
    std::vector<std::unique_ptr<test::ScopedHelperRoot>> named;
    for (const auto& c : cases) {
        if (c.given_away && ::geteuid() != 0) continue;
        const auto folder = dir / c.name;
        stdfs::create_directory(folder);
        stdfs::permissions(folder, c.mode);
        if (c.given_away) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        named.push_back(std::make_unique<test::ScopedHelperRoot>(folder));
    }
    for (const auto& c : cases)
        if (!c.given_away || ::geteuid() == 0) EXPECT_EQ(listed(dir / c.name), c.protected_root) << c.name;

    // A system folder, a relative path and a comment name no root; a root through a link is its
    // target.
    const test::ScopedHelperRoot system("/etc");
    const test::ScopedHelperRoot relative("closed");
    stdfs::create_directory_symlink(dir / "closed", dir / "link");
    const test::ScopedHelperRoot linked(dir / "link");
    const auto roots = helper_ground::helper_protected_roots();
    EXPECT_EQ(std::count(roots.begin(), roots.end(), stdfs::path("/etc")), 0);
    EXPECT_EQ(std::count(roots.begin(), roots.end(), stdfs::canonical(dir / "closed")), 1);
    for (const auto& root : roots) EXPECT_TRUE(root.is_absolute()) << root;
}

TEST(HelperGround, ASettingFileOthersMayChangeOrALinkNamesNothing) {
    test::TempDir dir;
    const auto writable = dir / "named by a writable setting";
    const auto through_link = dir / "named through a link";
    const auto plain = dir / "named plainly";
    for (const auto& folder : {writable, through_link, plain}) {
        stdfs::create_directory(folder);
        stdfs::permissions(folder, stdfs::perms::owner_all);
    }
    const test::ScopedHelperRoot open_setting(writable);
    stdfs::permissions(open_setting.setting(), stdfs::perms::others_write, stdfs::perm_options::add);
    // The link's target is a setting of the right kind, kept outside the setting folder.
    const test::ScopedHelperRoot target(through_link);
    const auto moved = dir / "setting";
    stdfs::rename(target.setting(), moved);
    const auto link = stdfs::path(target.setting().string() + "-link");
    stdfs::create_symlink(moved, link);
    const test::ScopedHelperRoot plain_setting(plain);
    EXPECT_FALSE(listed(writable));
    EXPECT_FALSE(listed(through_link));
    EXPECT_TRUE(listed(plain));
    stdfs::remove(link);
}

TEST(HelperGround, TheRecordFolderIsTheHelpersAlone) {
    const fs::Owner user{424242};
    auto folder = helper_ground::helper_record_folder(user);
    ASSERT_TRUE(folder) << folder.error();
    struct stat info {};
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 077, 0u);
    // Opened to others, it is refused rather than trusted.
    stdfs::permissions(*folder, stdfs::perms::others_write, stdfs::perm_options::add);
    auto refused = helper_ground::helper_record_folder(user);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("may be changed by others"), std::string::npos) << refused.error();
    stdfs::remove_all(*folder);
}

}  // namespace
}  // namespace kb
