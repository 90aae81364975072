/*
 * Checks how a library gets one lasting anonymous id, kept as plain text in the app data folder. A
 * load takes a candidate, but a stored id wins over it; the candidate is validated and stored only
 * while no file exists. The tests cover that order, the accepted form of an id, erasing, failures
 * in the middle of a write and two loads racing each other. White space trimming is tested here
 * too, since a stored id is trimmed when read.
 */
#include "transaction/library_identity.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "transaction/white_space.hpp"

namespace kb {
namespace {

// Two different well-formed ids, so the tests can tell from the result whether the stored id or
// the new candidate was returned.
constexpr const char* kFirst = "0f8c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kSecond = "11111111-2222-4333-8444-555555555555";

TEST(LibraryIdentity, FirstCandidateIsStoredAndLaterCandidatesAreIgnored) {
    test::TempDir dir;
    auto app_data = dir / "app" / "com.kestrelbloom.manager";
    auto first = load_library_identity(app_data, kFirst);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, kFirst);
    // The file holds the bare id with no line end, in a folder the load had to create.
    EXPECT_EQ(test::read_file(app_data / "connected-library-id.txt"), kFirst);

    auto second = load_library_identity(app_data, kSecond);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, kFirst);
}

TEST(LibraryIdentity, StoredIdentityIsReturnedTrimmedAndNotRewritten) {
    test::TempDir dir;
    // Surrounding spaces and a line end, such as a text editor may add, are tolerated on reading.
    // The file itself must keep these bytes, since a load does not rewrite it.
    std::string stored = std::string("  ") + kFirst + "\r\n";
    test::write_file(dir / "connected-library-id.txt", stored);
    auto loaded = load_library_identity(dir.path(), kSecond);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, kFirst);
    EXPECT_EQ(test::read_file(dir / "connected-library-id.txt"), stored);
}

TEST(LibraryIdentity, InvalidStoredIdentityIsRefusedWhateverTheCandidate) {
    // 15 characters is one short of the minimum, the second has a long enough text but an
    // underscore in it, and 81 is one over the maximum of 80. Falling back to the valid candidate
    // would give the same library a second identity.
    for (std::string stored : {std::string("abcdefghijklmno"), std::string("abcdefghijklmnop_q"), std::string(81, 'a')}) {
        test::TempDir dir;
        test::write_file(dir / "connected-library-id.txt", stored);
        auto loaded = load_library_identity(dir.path(), kFirst);
        ASSERT_FALSE(loaded) << stored;
        EXPECT_EQ(loaded.error(), "The saved library identity is invalid; refusing to create a duplicate library.");
        EXPECT_EQ(test::read_file(dir / "connected-library-id.txt"), stored);
    }
}

TEST(LibraryIdentity, InvalidCandidateIsRefusedOnlyWhenNothingIsStored) {
    // The last candidate is a good id with a space in front: unlike stored text, a candidate is
    // not trimmed and is refused.
    for (std::string candidate : {std::string(81, 'a'), std::string("abcdefgh ijklmnop"), std::string(15, 'a'),
                                  std::string(" ") + kFirst}) {
        test::TempDir dir;
        auto loaded = load_library_identity(dir.path(), candidate);
        ASSERT_FALSE(loaded) << candidate;
        EXPECT_EQ(loaded.error(), "Invalid anonymous library identity.");
        EXPECT_FALSE(fs::exists_nofollow(dir / "connected-library-id.txt"));

        // Once a valid id is stored, the same bad candidate no longer matters, because it is not
        // examined.
        ASSERT_TRUE(load_library_identity(dir.path(), kFirst));
        auto kept = load_library_identity(dir.path(), candidate);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, kFirst);
    }
    test::TempDir dir;
    // Exactly 80 characters is still accepted, as are capital letters.
    auto edges = load_library_identity(dir.path(), std::string(80, 'Z'));
    ASSERT_TRUE(edges) << edges.error();
}

TEST(LibraryIdentity, EraseSucceedsTwiceAndTheNextCandidateBecomesTheIdentity) {
    test::TempDir dir;
    ASSERT_TRUE(load_library_identity(dir.path(), kFirst));
    EXPECT_TRUE(erase_library_identity(dir.path()));
    // Nothing is left to erase the second time, and that still counts as success.
    EXPECT_TRUE(erase_library_identity(dir.path()));
    auto next = load_library_identity(dir.path(), kSecond);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, kSecond);
}

TEST(LibraryIdentity, FailedFlushLeavesNoFileBehind) {
    test::TempDir dir;
    // By the time the flush fails the file has been created. It must be removed again, or the next
    // load would find it and treat its content as the stored identity.
    fs::set_fault_hook([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Flush) return make_windows_io_error(112, "There is not enough space on the disk.");
        return std::nullopt;
    });
    auto loaded = load_library_identity(dir.path(), kFirst);
    fs::set_fault_hook({});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "There is not enough space on the disk. (os error 112)");
    EXPECT_FALSE(fs::exists_nofollow(dir / "connected-library-id.txt"));
}

TEST(LibraryIdentity, UnreadableFileFailsWithItsOwnText) {
    test::TempDir dir;
    fs::create_dir(dir / "connected-library-id.txt");
    auto loaded = load_library_identity(dir.path(), kFirst);
    ASSERT_FALSE(loaded);
    // Only the code suffix is checked, because the system's words for reading a folder as a file
    // differ between platforms.
    EXPECT_NE(loaded.error().find("(os error "), std::string::npos);
}

TEST(LibraryIdentity, ConcurrentLoadsStoreExactlyOneCandidate) {
    test::TempDir dir;
    // Each thread writes its own result, and both are read only after the joins. Either candidate
    // may win, so the test asks just that both calls return the same id and that the file holds
    // it.
    Result<std::string> a, b;
    std::thread ta([&] { a = load_library_identity(dir.path(), kFirst); });
    std::thread tb([&] { b = load_library_identity(dir.path(), kSecond); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(test::read_file(dir / "connected-library-id.txt"), *a);
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(" \t\r\n"), "");
    // These are the UTF-8 bytes of U+00A0, the no-break space, and U+3000, the ideographic space.
    // Trimming must take off whole sequences, since cutting inside one would leave stray bytes.
    EXPECT_EQ(trim_white_space("\xC2\xA0 id \xE3\x80\x80"), "id");
    EXPECT_EQ(trim_white_space("a b"), "a b");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is no white space
}

}  // namespace
}  // namespace kb
