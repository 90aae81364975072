/*
 * Stages a package from a URL, going through the URL check, the recent-download cache, the client
 * and the staging transfer in that order. A failing step ends the run with its own sentence, and
 * only a staged package is remembered.
 */
#include "download/package_download.hpp"

#include "download/download_policy.hpp"
#include "download/recent_downloads.hpp"
#include "download/staging_download.hpp"

namespace kb::download {

bool is_interrupted_download(std::string_view sentence) { return sentence.starts_with("SOURCE_INTERRUPTED:"); }

Result<StagedPackage> download_package_core(const AppDataSource& app_data, std::string_view url,
                                            const std::optional<std::string>& expected_sha256,
                                            const DownloadOptions& options) {
    auto checked = check_download_url(url);
    if (!checked) return fail(checked.error());
    // The key takes the href of the parsed URL, not the caller's text, so spellings that parse to
    // the same URL share an entry.
    std::string key = direct_download_key(checked->href(), expected_sha256);
    if (auto hit = find_recent_download(key, expected_sha256)) return *hit;
    auto client = build_download_client(options);
    if (!client) return fail(client.error());
    auto folder = app_data();
    if (!folder) return fail(folder.error());
    fs::Path staging = staging_folder(*folder);
    auto staged = download_to_staging(*client, *checked, staging, expected_sha256);
    // The second result stands, whatever it is; there is no third try.
    if (!staged && is_interrupted_download(staged.error()))
        staged = download_to_staging(*client, *checked, staging, expected_sha256);
    if (staged) remember_recent_download(key, *staged);
    return staged;
}

}  // namespace kb::download
