// Flushing files that were opened again for reading only, as the staged copies of a folder
// change are before they are linked: the system flushes only through a handle that may write.
#include <gtest/gtest.h>

#include <vector>

#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb::fs {
namespace {

TEST(FlushFilesWindows, FilesOpenedForReadingAreFlushedAndStayAsTheyWere) {
    test::TempDir dir;
    test::write_file(dir / "a.dll", "first");
    test::write_file(dir / "b.dll", "second");
    auto a = open_read_nofollow(dir / "a.dll");
    auto b = open_read(dir / "b.dll");
    ASSERT_TRUE(a && b);
    std::vector<File*> files{&*a, &*b};
    auto flushed = flush_files(files);
    EXPECT_TRUE(flushed) << io_error_text(flushed.error());
    EXPECT_EQ(test::read_file(dir / "a.dll"), "first");
    EXPECT_EQ(test::read_file(dir / "b.dll"), "second");
}

}  // namespace
}  // namespace kb::fs
