// Handing what an elevated process made to the user it works for: only its own files, never
// through a link, never a file that also has a name elsewhere. Windows leaves owners as they are
// (the Windows tests look at its owners).
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_owner.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;

constexpr fs::FileOwner kUser{65534, 65534};

fs::FileOwner owner_of(const stdfs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return fs::FileOwner{info.st_uid, info.st_gid};
}

TEST(FileOwner, ATreeGoesToItsUserButNotWhatLiesBeyondIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root owns files it can give away";
    test::TempDir dir;
    const auto root = dir / "app-data";
    stdfs::create_directories(root / "a" / "b");
    test::write_file(root / "record.json", "{}");
    test::write_file(root / "a" / "b" / "deep.txt", "x");
    test::write_file(dir / "outside.txt", "root's");
    stdfs::create_symlink(dir / "outside.txt", root / "link");
    test::write_file(dir / "elsewhere.txt", "root's too");
    stdfs::create_hard_link(dir / "elsewhere.txt", root / "second-name");
    test::write_file(root / "someone-elses", "x");
    ASSERT_EQ(::lchown((root / "someone-elses").c_str(), 1234, 1234), 0);

    auto folder = fs::open_folder(root);
    ASSERT_TRUE(folder);
    fs::give_tree_to_owner(*folder, kUser);

    for (const auto& mine : {root, root / "record.json", root / "a", root / "a" / "b", root / "a" / "b" / "deep.txt"})
        EXPECT_EQ(owner_of(mine), kUser) << mine;
    const fs::FileOwner superuser{0, 0};
    EXPECT_EQ(owner_of(root / "link"), superuser);
    EXPECT_EQ(owner_of(dir / "outside.txt"), superuser);
    EXPECT_EQ(owner_of(dir / "elsewhere.txt"), superuser);
    EXPECT_EQ(owner_of(root / "someone-elses"), (fs::FileOwner{1234, 1234}));

    // A root that is itself a link is never opened to be walked.
    stdfs::create_directories(dir / "real");
    stdfs::create_directory_symlink(dir / "real", dir / "linked");
    auto linked = fs::open_folder(dir / "linked");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(fs::is_link_error(linked.error()));
    EXPECT_EQ(owner_of(dir / "real"), superuser);
}

TEST(FileOwner, TheNearestExistingFolderNamesTheOwner) {
    test::TempDir dir;
    struct stat info {};
    ASSERT_EQ(::lstat(dir.path().c_str(), &info), 0);
    auto owner = fs::owner_of_nearest(dir / "missing" / "deeper");
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, (fs::FileOwner{info.st_uid, info.st_gid}));
}

}  // namespace
}  // namespace kb
#endif
