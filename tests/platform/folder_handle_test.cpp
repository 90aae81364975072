/*
 * Checks file operations that work relative to an open folder handle instead of a path. The tests
 * plant links, rename the folder or occupy a name, then look through ordinary paths to see where
 * files really ended up. The last test copies files through such a handle and flushes them
 * together, with a fault hook deciding which flushes fail.
 */
#include "platform/folder_handle.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/atomic_file.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;

TEST(FolderHandle, ALinkAtAnyComponentIsRefusedAndNothingIsMadeThroughIt) {
    test::TempDir dir;
    stdfs::create_directories(dir / "real/inner");
    stdfs::create_directories(dir / "elsewhere/inner");
    stdfs::create_directory_symlink(dir / "elsewhere", dir / "link");
    // The first path ends in the link; the second passes through it to a real directory, which
    // must be refused as well.
    for (const char* path : {"link", "link/inner"}) {
        auto folder = fs::open_folder(dir / path);
        ASSERT_FALSE(folder) << path;
        EXPECT_TRUE(fs::is_link_error(folder.error())) << path;
    }
    auto real = fs::open_folder(dir / "real");
    ASSERT_TRUE(real);
    // The link's target does not exist, so a creation that followed the link would succeed and
    // make target.dll in the other folder. The exists check further down would then find it.
    stdfs::create_symlink(dir / "elsewhere/target.dll", dir / "real/planted.dll");
    auto through = fs::open_folder_at(*real, "planted.dll");
    ASSERT_FALSE(through);
    auto created = fs::create_new_at(*real, "planted.dll");
    ASSERT_FALSE(created);
    // The link itself takes up the name, even though it points at nothing.
    EXPECT_EQ(created.error().kind, IoErrorKind::AlreadyExists);
    auto read = fs::open_read_at(*real, "planted.dll");
    ASSERT_FALSE(read);
    EXPECT_TRUE(fs::is_link_error(read.error()));
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere/target.dll"));
    EXPECT_FALSE(fs::open_folder_at(*real, "a/b"));  // one name at a time
}

TEST(FolderHandle, AFolderRenamedAwayKeepsItsHandle) {
    test::TempDir dir;
    stdfs::create_directories(dir / "plugins");
    auto folder = fs::open_folder(dir / "plugins");
    ASSERT_TRUE(folder);
    stdfs::rename(dir / "plugins", dir / "moved");
    stdfs::create_directories(dir / "outside");
    stdfs::create_directory_symlink(dir / "outside", dir / "plugins");
    // The old path now leads through a link to "outside", yet the handle still refers to the
    // renamed folder, so the new file lands in "moved".
    ASSERT_TRUE(fs::create_new_at(*folder, "Synth.dll"));
    EXPECT_TRUE(stdfs::exists(dir / "moved/Synth.dll"));
    EXPECT_TRUE(stdfs::is_empty(dir / "outside"));
}

TEST(FolderHandle, TemporaryFilesMoveIntoPlaceWithoutReplacing) {
    test::TempDir dir;
    auto folder = fs::open_folder(dir.path());
    ASSERT_TRUE(folder);
    auto temporary = fs::create_temporary_at(*folder);
    ASSERT_TRUE(temporary);
    EXPECT_TRUE(fs::is_temp_file_name(temporary->second)) << temporary->second;
    ASSERT_TRUE(temporary->first.write_all("new"));
    test::write_file(dir / "Synth.dll", "old");
    // The refused rename leaves the temporary file under its own name, which is why the same name
    // can be renamed again to Other.dll.
    auto moved = fs::rename_noreplace_at(*folder, temporary->second, "Synth.dll");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(test::read_file(dir / "Synth.dll"), "old");
    ASSERT_TRUE(fs::rename_noreplace_at(*folder, temporary->second, "Other.dll"));
    EXPECT_EQ(test::read_file(dir / "Other.dll"), "new");
}

TEST(FolderHandle, CopiesEveryByteAcrossPiecesAndFlushesAll) {
    test::TempDir dir;
    auto folder = fs::open_folder(dir.path());
    ASSERT_TRUE(folder);
    std::vector<fs::File> copies;
    // Covers an empty file, a single byte, 7 bytes past 1 MiB and 2.5 MiB (5 << 19 = 2621440).
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{(1 << 20) + 7}, std::size_t{5 << 19}}) {
        std::string bytes(size, '\0');
        // The pattern repeats every 251 bytes, a prime, so a block written at an offset wrong by a
        // power of two would not match.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
        std::string name = "source" + std::to_string(size);
        test::write_file(dir / name, bytes);
        auto input = fs::open_read(dir / name);
        auto output = fs::create_new_at(*folder, "copy" + std::to_string(size));
        ASSERT_TRUE(input && output);
        auto copied = fs::copy_file_contents(*input, *output);
        ASSERT_TRUE(copied) << size;
        EXPECT_EQ(*copied, size);
        fs::start_write_back(*output);
        EXPECT_TRUE(test::read_file(dir / ("copy" + std::to_string(size))) == bytes) << size;
        // The handles stay open for the joint flush below.
        copies.push_back(std::move(*output));
    }
    std::vector<fs::File*> files;
    // Pointers are taken only once the vector is full, since growing it could move the files and
    // leave them dangling.
    for (fs::File& file : copies) files.push_back(&file);
    EXPECT_TRUE(fs::flush_files(files));

    // The first failure in the given order is the answer.
    test::FaultHookGuard guard([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Flush && path.filename() == "copy1") return io_error_from_errno(EIO);
        if (op == fs::FileOp::Flush && path.filename() == "copy0") return io_error_from_errno(ENOSPC);
        return std::nullopt;
    });
    auto flushed = fs::flush_files(files);
    ASSERT_FALSE(flushed);
    // Both copy0 and copy1 fail, but copy0 comes first in the list, so its ENOSPC is reported as
    // DiskFull and the EIO of copy1 is not.
    EXPECT_EQ(flushed.error().kind, IoErrorKind::DiskFull);
}

}  // namespace
}  // namespace kb
