// The file seam against what only POSIX has: a named pipe made by mkfifo, folder modes, and
// names that are bytes, not text.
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

// Opening a pipe for reading on POSIX waits until somebody opens it for writing, and nobody does
// here. An opener that skipped the check of the item's type could hang this test instead of
// failing it.
TEST(FileSeam, APipeIsRefusedBeforeItIsOpenedSoNoOpenWaits) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(fs::create_symlink(dir / "pipe", dir / "link-to-pipe"));
    using Open = std::function<IoResult<fs::File>(const fs::Path&)>;
    // Wrapped as std::function so that openers declared apart share one table. The name beside
    // each opener goes into the trace and picks out the exception in the loop.
    const std::vector<std::pair<const char*, Open>> opens = {
        {"open_read", fs::open_read},
        {"open_read_nofollow", fs::open_read_nofollow},
        {"create_or_truncate", fs::create_or_truncate},
        {"create_or_truncate_through_link", fs::create_or_truncate_through_link},
        {"open_read_write_create", fs::open_read_write_create},
    };
    for (const auto& [name, open] : opens) {
        for (const char* item : {"pipe", "link-to-pipe"}) {
            // create_or_truncate puts a new file in the place of a link instead of following it,
            // so what the link points to is no obstacle for it. The pipe under its own name must
            // still be refused.
            if (std::string_view(item) == "link-to-pipe" && std::string_view(name) == "create_or_truncate") continue;
            SCOPED_TRACE(std::string(name) + " " + item);
            auto opened = open(dir / item);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message, fs::kNotRegularFileText);
        }
    }
    // The pipe must still be a pipe: no opener may have cleared it away to put a regular file
    // there.
    EXPECT_EQ(std::filesystem::status(dir / "pipe").type(), std::filesystem::file_type::fifo);
}

TEST(FileSeam, PrivateFoldersAreForTheUserAlone) {
    test::TempDir dir;
    // With no mask the modes show what the calls asked for. A mask of 077 would make any folder
    // private and hide the difference. The mask belongs to the whole process, so it is put back
    // before the checks.
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(fs::create_private_dirs(dir / "a" / "b"));
    ASSERT_TRUE(fs::create_private_dir(dir / "a" / "c"));
    ASSERT_TRUE(fs::create_dirs(dir / "shared"));
    ::umask(old_mask);
    // "a" is checked too, since it is only made as the missing parent of "a/b": parents made on
    // the way have to be private as well.
    for (const char* folder : {"a", "a/b", "a/c"})
        EXPECT_EQ(std::filesystem::status(dir / folder).permissions(), std::filesystem::perms::owner_all) << folder;
    EXPECT_NE(std::filesystem::status(dir / "shared").permissions(), std::filesystem::perms::owner_all);
}

TEST(PathText, InvalidUtf8BecomesReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    // Pairs of bytes given and text expected. E2 82 is the correct start of a longer sequence and
    // gives one replacement; in ED A0 80 the A0 may not follow ED, so all three bytes are replaced
    // singly. Literals such as "a\xFF" "b" are split because the hex escape would otherwise
    // swallow the "b".
    const std::pair<std::string, std::string> cases[] = {
        {"plain/Plug-in.dll", "plain/Plug-in.dll"},
        {"\xC3\xA4/\xE2\x82\xAC/\xF0\x9F\x8E\xB9", "\xC3\xA4/\xE2\x82\xAC/\xF0\x9F\x8E\xB9"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\x80\x80", r + r},
        {"\xC0\xAF", r + r},                // overlong forms are never valid
        {"\xE2\x82", r},                    // a cut sequence is one maximal subpart
        {"\xE2\x82" "A", r + "A"},
        {"\xF0\x9F\x8E", r},
        {"\xED\xA0\x80", r + r + r},        // surrogates are not characters
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xE0\x9F\x80", r + r + r},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(fs::path_text(fs::Path(bytes)), text);
        // Bytes are valid exactly when the replacement left them as they were, so both functions
        // must agree on what is well formed.
        EXPECT_EQ(fs::is_valid_utf8(bytes), bytes == text);
    }
}

TEST(PathText, ListedNamesReachTheirOwnItemsEvenWhenTheyAreNoText) {
    test::TempDir dir;
    // The second name holds the byte FF, which occurs in no UTF-8 text; it must come back as that
    // byte and not as a replacement character.
    const std::vector<std::string> names = {"caf\xC3\xA9-\xE2\x82\xAC.vst3", "bad\xFF name.dll", "\xE9\x9F\xB3\xE6\xA5\xBD",
                                            "\xF0\x9F\x8E\xB9.clap"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        fs::Path path = fs::entry_path(dir.path(), name);
        EXPECT_EQ(path.parent_path(), dir.path());
        EXPECT_EQ(fs::entry_name(path), name);
        auto file = fs::create_new(path);
        ASSERT_TRUE(file) << io_error_text(file.error());
    }
    auto listed = fs::list_dir(dir.path());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), names.size());
    for (const auto& entry : *listed) {
        SCOPED_TRACE(entry.name);
        // Removing by the listed name proves that the name leads back to its own item; the empty
        // listing afterwards shows that none was missed.
        EXPECT_TRUE(fs::remove_file(fs::entry_path(dir.path(), entry.name)));
    }
    EXPECT_TRUE(fs::list_dir(dir.path())->empty());
    // Without a folder, entry_path gives the bare name. Components are compared by their bytes, so
    // an ill-formed name equals itself and "A" differs from "a".
    EXPECT_TRUE(fs::same_component(fs::entry_path({}, "A\xFF"), fs::entry_path({}, "A\xFF")));
    EXPECT_FALSE(fs::same_component(fs::entry_path({}, "A"), fs::entry_path({}, "a")));
}

}  // namespace
}  // namespace kb
