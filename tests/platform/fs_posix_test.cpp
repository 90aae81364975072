// The file seam against what only POSIX has: a named pipe made by mkfifo, and folder modes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

TEST(FileSeam, APipeIsRefusedBeforeItIsOpenedSoNoOpenWaits) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(fs::create_symlink(dir / "pipe", dir / "link-to-pipe"));
    using Open = std::function<IoResult<fs::File>(const fs::Path&)>;
    const std::vector<std::pair<const char*, Open>> opens = {
        {"open_read", fs::open_read},
        {"open_read_nofollow", fs::open_read_nofollow},
        {"create_or_truncate", fs::create_or_truncate},
        {"create_or_truncate_through_link", fs::create_or_truncate_through_link},
        {"open_read_write_create", fs::open_read_write_create},
    };
    for (const auto& [name, open] : opens) {
        for (const char* item : {"pipe", "link-to-pipe"}) {
            if (std::string_view(item) == "link-to-pipe" && std::string_view(name) == "create_or_truncate") continue;
            SCOPED_TRACE(std::string(name) + " " + item);
            auto opened = open(dir / item);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message, fs::kNotRegularFileText);
        }
    }
    EXPECT_EQ(std::filesystem::status(dir / "pipe").type(), std::filesystem::file_type::fifo);
}

TEST(FileSeam, PrivateFoldersAreForTheUserAlone) {
    test::TempDir dir;
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(fs::create_private_dirs(dir / "a" / "b"));
    ASSERT_TRUE(fs::create_private_dir(dir / "a" / "c"));
    ASSERT_TRUE(fs::create_dirs(dir / "shared"));
    ::umask(old_mask);
    for (const char* folder : {"a", "a/b", "a/c"})
        EXPECT_EQ(std::filesystem::status(dir / folder).permissions(), std::filesystem::perms::owner_all) << folder;
    EXPECT_NE(std::filesystem::status(dir / "shared").permissions(), std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace kb
