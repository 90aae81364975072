#pragma once
// Hashes of files one run already read, so a run that checks the same file several times (a
// folder move: its preview, its restore-package checks, its own checks and its finish) reads an
// unchanged file once. A hash is reused only for the same file (its identity) with the same size,
// modification time and change time as when it was read, and only when both times were already
// settled when the read began: a write after that then shows as a newer change time even on a
// coarse clock, or when the system stamps a write late, and even when the writer puts the
// modification time back.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs.hpp"

namespace kb {

// How long before the read began a file's modification time must lie to be trusted: well above
// the coarsest clock tick a file system stamps writes with.
inline constexpr std::int64_t kSettledNanoseconds = 1'000'000'000;

struct MemoHash {
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters
};

// Shared by the threads of one run; it lives no longer than the run.
class HashMemo {
public:
    // The hash of the file as `now` shows it (one look at the open file), when this run read it
    // unchanged before.
    std::optional<MemoHash> find(const fs::FileInfo& now) const;

    // Keeps `hash` of the open file that `before` (a look before its first byte was read) and
    // `after` (a look after its last) show, read from `started_ns` (the system clock, nanoseconds
    // since 1970) on. Nothing is kept when the two looks differ or the file was written too
    // recently.
    void remember(const fs::FileInfo& before, const fs::FileInfo& after, std::int64_t started_ns, MemoHash hash);

private:
    struct Entry {
        std::uint64_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        std::string sha256;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> entries_;  // by device and inode
};

// The system clock as nanoseconds since 1970, the scale of `fs::FileInfo::modified_ns`.
std::int64_t memo_clock_ns();

}  // namespace kb
