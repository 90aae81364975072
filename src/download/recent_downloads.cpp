/*
 * Remembers finished downloads by key, so that a repeated request can be answered with the file
 * already in staging. A lookup copies the entry under the lock, checks it against the clock, the
 * file system and the wanted digest without the lock, and drops it when a check fails. The last
 * two functions apply this to one shared cache with the current time.
 */
#include "download/recent_downloads.hpp"

#include "download/text.hpp"
#include "platform/fs.hpp"

namespace kb::download {

namespace {

// The limit is inclusive: an entry is still fresh at exactly 900 s and stale after that.
bool is_fresh(const RecentDownload& entry, CacheClock::time_point now) {
    return now - entry.stored_at <= kRecentDownloadAge;
}

// The one process-wide cache of the downloads subsystem.
RecentDownloadCache& process_cache() {
    // Built on first use; C++ lets one thread build it while others that arrive together wait.
    static RecentDownloadCache cache;
    return cache;
}

}  // namespace

std::optional<StagedPackage> RecentDownloadCache::find(const std::string& key,
                                                        const std::optional<std::string>& expected_sha256,
                                                        CacheClock::time_point now) {
    RecentDownload entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        // A copy, because another thread may replace or erase the entry once the lock is released.
        entry = it->second;
    }
    // The checks read file metadata, so they run without the lock.
    std::string_view expected = expected_sha256 ? trim_whitespace(*expected_sha256) : std::string_view{};
    bool usable = is_fresh(entry, now);
    if (usable) {
        auto path = fs::path_from_utf8(entry.package.staged_path);
        auto info = path ? fs::status(*path) : IoResult<fs::FileInfo>(std::unexpected(path.error()));
        usable = info && !info->is_directory() && info->size == entry.package.size;
    }
    if (usable && !expected.empty()) usable = ascii_iequals(expected, entry.package.sha256);
    if (usable) return entry.package;
    std::lock_guard lock(mutex_);
    entries_.erase(key);
    return std::nullopt;
}

void RecentDownloadCache::remember(const std::string& key, const StagedPackage& package, CacheClock::time_point now) {
    std::lock_guard lock(mutex_);
    // Sweeps the whole map, while a lookup drops at most its own key.
    std::erase_if(entries_, [&](const auto& item) { return !is_fresh(item.second, now); });
    entries_.insert_or_assign(key, RecentDownload{package, now});
}

std::size_t RecentDownloadCache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string direct_download_key(std::string_view url, const std::optional<std::string>& expected_sha256) {
    // A blank value counts as none, so both give a key ending in "|"; "ABC" and "abc" share one
    // key.
    std::string expected = expected_sha256 ? ascii_lower(trim_whitespace(*expected_sha256)) : std::string();
    return "direct|" + std::string(trim_whitespace(url)) + "|" + expected;
}

std::optional<StagedPackage> find_recent_download(const std::string& key,
                                                  const std::optional<std::string>& expected_sha256) {
    return process_cache().find(key, expected_sha256, CacheClock::now());
}

void remember_recent_download(const std::string& key, const StagedPackage& package) {
    process_cache().remember(key, package, CacheClock::now());
}

}  // namespace kb::download
