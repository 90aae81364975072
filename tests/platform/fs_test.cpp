/*
 * Drives the file seam against real files in a temporary folder that each test makes for itself,
 * and checks the outcome through the disk and the returned errors. Most tests pin down what
 * happens to links, since the calls differ in whether they follow, refuse or replace one. Failures
 * that a disk does not give on demand come from a fault hook, which is in force as long as its
 * guard lives, so the guard's scope decides which calls it can fail. The last two tests turn UTF-8
 * text into paths and back, where ill-formed text has to be an error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

using test::FaultHookGuard;

// Pairs kinds of operation with a call that performs them. Failing just that kind shows that the
// call asks the hook under the right kind, asks once, and leaves the disk alone when told to fail.
TEST(FileSeam, TheFaultHookFailsTheCallsOfItsKindOnly) {
    test::TempDir dir;
    test::write_file(dir / "file", "content");
    ASSERT_TRUE(fs::create_dirs(dir / "folder"));
    // Opened before any hook is in force, so the Read, Write, Flush and Lock rows act on a handle
    // that already exists. This way of opening keeps the content that is there.
    auto open_file = fs::open_read_write_create(dir / "file");
    ASSERT_TRUE(open_file);
    std::byte buffer[8];

    struct Case {
        fs::FileOp op;
        std::function<IoResult<void>()> call;
    };
    // Drops the value and keeps the error, so that calls with different result types fit the one
    // signature in Case.
    auto as_void = [](auto result) -> IoResult<void> {
        if (!result) return io_fail(result.error());
        return {};
    };
    // The rows share "file" and the open handle, which works because all of the calls have to
    // fail: a rename or removal that went through would take the file from the rows after it, and
    // a write of "x" at the start would turn "content" into "xontent".
    const Case cases[] = {
        {fs::FileOp::Open, [&] { return as_void(fs::open_read(dir / "file")); }},
        {fs::FileOp::Create, [&] { return as_void(fs::create_new(dir / "new")); }},
        {fs::FileOp::Read, [&] { return as_void(open_file->read(buffer)); }},
        {fs::FileOp::Write, [&] { return open_file->write_all("x"); }},
        {fs::FileOp::Flush, [&] { return open_file->flush(); }},
        {fs::FileOp::Lock, [&] { return as_void(open_file->try_lock_exclusive()); }},
        {fs::FileOp::Rename, [&] { return fs::rename_replace(dir / "file", dir / "renamed"); }},
        {fs::FileOp::Remove, [&] { return fs::remove_file(dir / "file"); }},
        {fs::FileOp::CreateDir, [&] { return fs::create_dir(dir / "made"); }},
        {fs::FileOp::HardLink, [&] { return fs::hard_link(dir / "file", dir / "hard"); }},
        {fs::FileOp::List, [&] { return as_void(fs::list_dir(dir.path())); }},
        {fs::FileOp::Status, [&] { return as_void(fs::symlink_status(dir / "file")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        std::vector<fs::Path> seen;
        {
            // Returning nullopt lets the operation go on; returning an error makes it fail with
            // that error. The lambda refers to `seen`, which is declared outside the block and so
            // outlives the guard.
            FaultHookGuard guard([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
                if (op != c.op) return std::nullopt;
                seen.push_back(path);
                // Built from a Windows code on any system, so the code and the kind expected below
                // are the same everywhere.
                return make_windows_io_error(32);
            });
            auto result = c.call();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().os_code, 32);
            EXPECT_EQ(result.error().kind, IoErrorKind::FileInUse);
            // One question per call, even for a rename or hard link, which has two paths.
            EXPECT_EQ(seen.size(), 1u);
        }
        // The failed call changed nothing.
        EXPECT_EQ(test::read_file(dir / "file").substr(0, 7), "content");
    }
    // With the hook gone, the name is still there: neither the rename nor the removal took effect.
    EXPECT_TRUE(fs::status(dir / "file"));
}

// Exclusive creation counts a link as something in the way, even though the link itself is not the
// file it leads to. Following it would let a planted name redirect the write to "target".
TEST(FileSeam, CreatingNewRefusesAnythingInTheWayAndNeverFollowsALink) {
    test::TempDir dir;
    test::write_file(dir / "target", "keep");
    ASSERT_TRUE(fs::create_symlink(dir / "target", dir / "link"));
    auto existing = fs::create_new(dir / "target");
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_FALSE(fs::create_new(dir / "link"));
    // Opening or creating for writing refuses a link in the last place too, although its target
    // exists and could be opened.
    EXPECT_FALSE(fs::open_read_write_create(dir / "link"));
    EXPECT_FALSE(fs::open_read_nofollow(dir / "link"));
    // Plain reading is the one opener here that follows the link.
    EXPECT_TRUE(fs::open_read(dir / "link"));
    EXPECT_EQ(test::read_file(dir / "target"), "keep");
}

// Two calls with opposite rules for a link: the first is for names the program owns, where a link
// must not lead the write elsewhere; the second is for a place the user chose.
TEST(FileSeam, CreateOrTruncateReplacesALinkInsteadOfWritingThroughIt) {
    test::TempDir dir;
    test::write_file(dir / "victim", "precious");
    ASSERT_TRUE(fs::create_symlink(dir / "victim", dir / "marker.json"));
    {
        // The inner scope closes the file before its content is read back by path.
        auto file = fs::create_or_truncate(dir / "marker.json");
        ASSERT_TRUE(file) << io_error_text(file.error());
        ASSERT_TRUE(file->write_all("mine"));
    }
    EXPECT_EQ(test::read_file(dir / "victim"), "precious");
    EXPECT_EQ(test::read_file(dir / "marker.json"), "mine");
    // The name now belongs to a regular file of its own, which is why "victim" kept its content.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "marker.json"));

    // A destination the user named may be a link to the file meant.
    ASSERT_TRUE(fs::create_symlink(dir / "victim", dir / "chosen"));
    {
        // Here the link is followed, so the text lands in "victim".
        auto file = fs::create_or_truncate_through_link(dir / "chosen");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all("exported"));
    }
    EXPECT_EQ(test::read_file(dir / "victim"), "exported");
}

TEST(FileSeam, ReadWriteSeekTruncateAndInfo) {
    test::TempDir dir;
    auto file = fs::open_read_write_create(dir / "f");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("hello world"));
    ASSERT_TRUE(file->flush());
    // Byte 6 is the "w" in "hello world", so the read below starts at the second word.
    ASSERT_TRUE(file->seek(6));
    std::byte buffer[64];
    // The buffer has room for 64 bytes and 5 are left, so reaching the end of the file early is a
    // short count and not an error.
    auto n = file->read_full(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *n), "world");
    // Cuts the 11 bytes to the first 5, "hello". The position stays out of it: the read had moved
    // it to the end.
    ASSERT_TRUE(file->truncate(5));
    auto info = file->info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_regular());
    EXPECT_EQ(info->size, 5u);
    file->close();
    EXPECT_FALSE(file->is_open());
    EXPECT_EQ(*fs::read_to_string(dir / "f"), "hello");
}

TEST(FileSeam, StatusKindsLinksAndIdentity) {
    test::TempDir dir;
    test::write_file(dir / "file", "12345");
    ASSERT_TRUE(fs::create_symlink(dir / "file", dir / "link"));
    // Made before any status is taken, so both names report a link count of 2.
    ASSERT_TRUE(fs::hard_link(dir / "file", dir / "hard"));

    // The same path asked in two ways: status describes the file behind the link, with its 5
    // bytes, and symlink_status the link itself.
    auto through = fs::status(dir / "link");
    auto itself = fs::symlink_status(dir / "link");
    ASSERT_TRUE(through && itself);
    EXPECT_TRUE(through->is_regular());
    EXPECT_EQ(through->size, 5u);
    EXPECT_TRUE(itself->is_symlink());

    auto original = fs::status(dir / "file");
    auto hard = fs::status(dir / "hard");
    EXPECT_EQ(original->link_count, 2u);
    EXPECT_EQ(original->device, hard->device);
    EXPECT_EQ(original->inode, hard->inode);

    auto missing = fs::symlink_status(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    // A path that goes on below a regular file is reported by POSIX with another code than a
    // missing name. The seam puts both under NotFound, so callers have one case to handle.
    auto below_file = fs::symlink_status(dir / "file" / "below");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().kind, IoErrorKind::NotFound);

    // Both sides are made canonical, because the temporary folder itself may be reached through a
    // link.
    EXPECT_EQ(*fs::canonical(dir / "link"), *fs::canonical(dir / "file"));
    // A canonical path exists only for an item that does.
    EXPECT_FALSE(fs::canonical(dir / "missing"));
}

// The order is by the bytes of the names and not by language rules: "B" (42) comes before "a"
// (61), and the two-byte letter starting with C3 comes last. "b" and "B" have to be two items, so
// the folder must tell case apart.
TEST(FileSeam, ListingIsSortedByBytesWithTheEntriesOwnTypes) {
    test::TempDir dir;
    test::write_file(dir / "b", "");
    test::write_file(dir / "B", "");
    test::write_file(dir / "\xC3\xA4", "");
    ASSERT_TRUE(fs::create_dir(dir / "a"));
    // A link to a folder must be listed as a link; a walker that took it for a folder would leave
    // the tree it was given.
    ASSERT_TRUE(fs::create_symlink(dir / "a", dir / "c"));
    auto entries = fs::list_dir(dir.path());
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "c", "\xC3\xA4"}));
    EXPECT_EQ((*entries)[1].type, fs::FileType::Directory);
    EXPECT_EQ((*entries)[2].type, fs::FileType::Regular);
    EXPECT_EQ((*entries)[3].type, fs::FileType::Symlink);
}

TEST(FileSeam, CreateDirsMakesParentsAndReportsAFileInTheWay) {
    test::TempDir dir;
    ASSERT_TRUE(fs::create_dirs(dir / "x" / "y" / "z"));
    // Making folders that are already there succeeds, so callers need not look first.
    EXPECT_TRUE(fs::create_dirs(dir / "x" / "y" / "z"));
    EXPECT_TRUE(fs::status(dir / "x" / "y" / "z")->is_directory());
    test::write_file(dir / "file", "");
    // The parent is a file, so nothing can be made below it. Just the failure is checked here, not
    // its kind.
    auto blocked = fs::create_dirs(dir / "file" / "sub");
    ASSERT_FALSE(blocked);
    // Here the file has the very name asked for. An existing item is accepted only if it is a
    // folder.
    auto same = fs::create_dirs(dir / "file");
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().kind, IoErrorKind::AlreadyExists);
}

TEST(FileSeam, RenameReplacesTheTarget) {
    test::TempDir dir;
    test::write_file(dir / "new", "new");
    test::write_file(dir / "old", "old");
    // The target exists already, so this must replace it in the rename itself; afterwards the
    // content is found under the one name and the source name is gone.
    ASSERT_TRUE(fs::rename_replace(dir / "new", dir / "old"));
    EXPECT_EQ(test::read_file(dir / "old"), "new");
    EXPECT_FALSE(fs::exists_nofollow(dir / "new"));
}

// Removal must cope with depth and must treat links as items to delete. The links sit at the top,
// near the top and at the bottom, and lead to both a file and a folder, so following any of them
// would endanger "outside".
TEST(FileSeam, RemoveAllTakesADeepTreeWithoutFollowingLinks) {
    test::TempDir dir;
    test::write_file(dir / "outside" / "keep.txt", "keep");
    auto root = dir / "tree";
    fs::Path deepest = root;
    // 400 levels of "/d" add 800 characters to the path, which strains a walk that uses a whole
    // path, a handle or a stack frame for every level.
    for (int level = 0; level < 400; ++level) deepest /= "d";
    ASSERT_TRUE(fs::create_dirs(deepest));
    test::write_file(deepest / "leaf.dll", "x");
    test::write_file(root / "d" / "d" / "mid.txt", "y");
    ASSERT_TRUE(fs::create_symlink(dir / "outside", deepest / "to-outside"));
    ASSERT_TRUE(fs::create_symlink(dir / "outside", root / "d" / "to-outside"));
    ASSERT_TRUE(fs::create_symlink(dir / "outside" / "keep.txt", root / "file-link"));

    ASSERT_TRUE(fs::remove_all(root));
    EXPECT_FALSE(fs::exists_nofollow(root));
    // Two of the links lead to this file's folder and one to the file itself; it survives if all
    // three were removed as links.
    EXPECT_EQ(test::read_file(dir / "outside" / "keep.txt"), "keep");
}

TEST(FileSeam, RemoveAllOfALinkRemovesOnlyTheLink) {
    test::TempDir dir;
    test::write_file(dir / "folder" / "inside.txt", "keep");
    ASSERT_TRUE(fs::create_symlink(dir / "folder", dir / "link"));
    // The rule holds for the starting path as well: a link given as the root is deleted and its
    // folder is not entered.
    ASSERT_TRUE(fs::remove_all(dir / "link"));
    EXPECT_FALSE(fs::exists_nofollow(dir / "link"));
    EXPECT_EQ(test::read_file(dir / "folder" / "inside.txt"), "keep");
    // A missing root is an error, unlike with std::filesystem::remove_all, which reports it as
    // nothing removed.
    auto missing = fs::remove_all(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(FileSeam, RemoveAllStopsAtTheFirstFailure) {
    test::TempDir dir;
    test::write_file(dir / "tree" / "a" / "locked.dll", "x");
    // Matches the file by its last component, so removals of other items would pass. It works
    // whether or not the hook is given the whole path.
    FaultHookGuard guard([](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Remove && path.filename() == "locked.dll") return make_windows_io_error(32);
        return std::nullopt;
    });
    auto removed = fs::remove_all(dir / "tree");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().os_code, 32);
    // The failed file is still there and so are the folders above it: the error is returned
    // instead of being passed over.
    EXPECT_TRUE(fs::exists_nofollow(dir / "tree" / "a" / "locked.dll"));
}

}  // namespace
}  // namespace kb

namespace kb {
namespace {

// Takes names through text to a path, to the disk and back through both the path and a listing;
// all of them must give the bytes that went in.
TEST(PathText, UnicodeNamesMadeFromTextReachTheDiskAndComeBackUnchanged) {
    test::TempDir dir;
    auto root = fs::path_to_utf8(dir.path());
    ASSERT_TRUE(root) << io_error_text(root.error());
    for (const std::string name : {"caf\xC3\xA9-\xE2\x82\xAC.vst3", "\xE9\x9F\xB3\xE6\xA5\xBD.dll", "\xF0\x9F\x8E\xB9.clap", "plain.dll"}) {
        SCOPED_TRACE(name);
        // The text is joined with a forward slash and compared with the same slash below, so the
        // conversion must not change separators to the system's own.
        auto path = fs::path_from_utf8(*root + "/" + name);
        ASSERT_TRUE(path) << io_error_text(path.error());
        auto file = fs::create_new(*path);
        ASSERT_TRUE(file) << io_error_text(file.error());
        file->close();
        auto text = fs::path_to_utf8(*path);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, *root + "/" + name);
        EXPECT_EQ(fs::path_text(path->filename()), name);
    }
    auto listed = fs::list_dir(dir.path());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry.name);
    // Sorted by first byte: 63 for "c", 70 for "p", then E9 and F0.
    EXPECT_EQ(names, (std::vector<std::string>{"caf\xC3\xA9-\xE2\x82\xAC.vst3", "plain.dll", "\xE9\x9F\xB3\xE6\xA5\xBD.dll",
                                               "\xF0\x9F\x8E\xB9.clap"}));
}

// Unlike path_text, which replaces bad bytes for display, this conversion must refuse them: a path
// with replaced characters would name a different file. The cases are a byte that cannot occur, an
// encoded surrogate, an overlong form and a cut sequence.
TEST(PathText, IllFormedTextNamesNoPathAndGetsTheSentenceNotAnException) {
    for (const std::string text : {"a\xFF" "b", "\xED\xA0\x80.dll", "\xC0\xAF", "cut\xE2\x82"}) {
        SCOPED_TRACE(text);
        auto path = fs::path_from_utf8(text);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().kind, IoErrorKind::InvalidInput);
        EXPECT_EQ(io_error_text(path.error()), "path contains invalid UTF-8 characters");
    }
    auto empty = fs::path_from_utf8("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kb
