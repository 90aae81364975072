/*
 * Keeps hashes by device and inode under one mutex. On a miss in `find`, the caller needs a look
 * and the clock before reading and a second look after, all for `remember`.
 */
#include "transaction/hash_memo.hpp"

#include <algorithm>
#include <chrono>

namespace kb {

namespace {

bool same_look(const fs::FileInfo& a, const fs::FileInfo& b) {
    return a.is_regular() && b.is_regular() && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

}  // namespace

std::optional<MemoHash> HashMemo::find(const fs::FileInfo& now) const {
    if (!now.is_regular()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = entries_.find({now.device, now.inode});
    if (found == entries_.end()) return std::nullopt;
    const Entry& entry = found->second;
    // A stale entry stays until `remember` overwrites it.
    if (entry.size != now.size || entry.modified_ns != now.modified_ns || entry.changed_ns != now.changed_ns)
        return std::nullopt;
    return MemoHash{entry.size, entry.sha256};
}

void HashMemo::remember(const fs::FileInfo& before, const fs::FileInfo& after, std::int64_t started_ns, MemoHash hash) {
    // The size check also drops a hash whose byte count disagrees with the look.
    if (!same_look(before, after) || hash.size != after.size) return;
    // Started at 5,000,000,000, a latest time of 4,000,000,000 is refused and 3,999,999,999 kept.
    if (std::max(after.modified_ns, after.changed_ns) >= started_ns - kSettledNanoseconds) return;
    std::lock_guard lock(mutex_);
    entries_[{after.device, after.inode}] = Entry{after.size, after.modified_ns, after.changed_ns, std::move(hash.sha256)};
}

std::int64_t memo_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace kb
