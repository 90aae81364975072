/*
 * Checks when HashMemo gives a stored hash back. Each case remembers a hash with the file's state
 * before and after the read and the time the read began, then asks with the state the file has
 * now. A final check changes only the inode.
 */
#include "transaction/hash_memo.hpp"

#include <gtest/gtest.h>

namespace kb {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Device and inode are fixed, so the cases differ only in size and times.
fs::FileInfo look(std::uint64_t size, std::int64_t modified_ns, std::int64_t changed_ns) {
    fs::FileInfo info;
    info.type = fs::FileType::Regular;
    info.size = size;
    info.device = 7;
    info.inode = 42;
    info.link_count = 1;
    info.modified_ns = modified_ns;
    info.changed_ns = changed_ns;
    return info;
}

// A hash comes back only for the same file as it was read, both its times settled before the
// read began; a change time that moved gives a fresh read even when the writer put the
// modification time back.
TEST(HashMemo, ReusesAHashOnlyForAFileThatCannotHaveChanged) {
    // With the read starting at 100 s, the base times of 50 s and 60 s are settled. A change at
    // 99.5 s falls within the last second and is refused, although all three looks agree.
    const std::int64_t started = 100 * kSecond;
    const fs::FileInfo read = look(3, 50 * kSecond, 60 * kSecond);
    const struct {
        const char* name;
        fs::FileInfo before;
        fs::FileInfo after;
        fs::FileInfo now;
        bool reused;
    } cases[] = {
        {"unchanged", read, read, read, true},
        {"change time moved, modification time put back", read, read, look(3, 50 * kSecond, 101 * kSecond), false},
        {"new modification time", read, read, look(3, 99 * kSecond, 99 * kSecond), false},
        {"new size", read, read, look(4, 50 * kSecond, 60 * kSecond), false},
        {"written while it was read", read, look(3, 50 * kSecond, 100 * kSecond), read, false},
        {"changed within the last second before the read", look(3, 50 * kSecond, started - kSecond / 2),
         look(3, 50 * kSecond, started - kSecond / 2), look(3, 50 * kSecond, started - kSecond / 2), false},
        {"modified within the last second before the read", look(3, started - 1, started - 1),
         look(3, started - 1, started - 1), look(3, started - 1, started - 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new memo for each case, so that no hash from an earlier one can be found.
        HashMemo memo;
        memo.remember(c.before, c.after, started, MemoHash{3, std::string(64, 'a')});
        const auto found = memo.find(c.now);
        EXPECT_EQ(found.has_value(), c.reused);
        if (found) EXPECT_EQ(found->sha256, std::string(64, 'a'));
    }
    fs::FileInfo other = read;
    // Size and times still match the remembered file, so only its identity can cause the miss.
    other.inode = 43;
    HashMemo memo;
    memo.remember(read, read, started, MemoHash{3, std::string(64, 'a')});
    EXPECT_FALSE(memo.find(other)) << "another file";
}

}  // namespace
}  // namespace kb
