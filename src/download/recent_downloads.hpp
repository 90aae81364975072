#pragma once
// The recent-download cache: a repeated request for the same reviewed package is answered from
// staging for 15 minutes, while the staged file still has its length. Process-wide, in memory
// only, aged on the monotonic clock.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/package_records.hpp"

namespace kb::download {

using CacheClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kRecentDownloadAge{900};

struct RecentDownload {
    StagedPackage package;
    CacheClock::time_point stored_at;
};

// One cache. The program uses the process-wide one below; tests make their own to pass times.
class RecentDownloadCache {
public:
    std::optional<StagedPackage> find(const std::string& key, const std::optional<std::string>& expected_sha256,
                                      CacheClock::time_point now);
    void remember(const std::string& key, const StagedPackage& package, CacheClock::time_point now);
    std::size_t size();

private:
    std::mutex mutex_;
    std::map<std::string, RecentDownload> entries_;
};

// "direct|{url}|{expected}" with both trimmed and the expected value's letters lowered.
std::string direct_download_key(std::string_view url, const std::optional<std::string>& expected_sha256);

// Against the process-wide cache, now.
std::optional<StagedPackage> find_recent_download(const std::string& key,
                                                  const std::optional<std::string>& expected_sha256);
void remember_recent_download(const std::string& key, const StagedPackage& package);

}  // namespace kb::download
