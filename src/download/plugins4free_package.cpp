/*
 * Runs a Plugins4Free download from checked source to staged package. The normal route asks the
 * site for a package URL and stages it; if that ends in a connection failure and a reviewed
 * artifact URL qualified, the artifact is fetched directly, first over HTTPS and then over plain
 * HTTP. One result variable carries the outcome through the routes, and a success from any of them
 * is remembered under the same key.
 */
#include "download/plugins4free_package.hpp"

#include "download/package_download.hpp"
#include "download/plugins4free.hpp"
#include "download/recent_downloads.hpp"
#include "download/staging_download.hpp"

namespace kb::download {

namespace {

bool is_connection_failure(std::string_view sentence) { return sentence.starts_with("SOURCE_CONNECTION:"); }

}  // namespace

// Takes the URL as given, without a policy check, which is what lets the plain HTTP address
// through. An interrupted transfer is repeated once with the same client.
Result<StagedPackage> stage_plugins4free_package(const url::Url& url, const AppDataSource& app_data,
                                                 DownloadClient& client,
                                                 const std::optional<std::string>& expected_sha256) {
    auto folder = app_data();
    if (!folder) return fail(folder.error());
    fs::Path staging = staging_folder(*folder);
    auto staged = download_to_staging(client, url, staging, expected_sha256);
    if (!staged && is_interrupted_download(staged.error()))
        return download_to_staging(client, url, staging, expected_sha256);
    return staged;
}

Result<StagedPackage> run_plugins4free_download_core(const AppDataSource& app_data,
                                                     const Plugins4FreeDownloadSource& source,
                                                     const std::optional<std::string>& expected_sha256,
                                                     const std::optional<std::string>& reviewed_artifact_url,
                                                     const DownloadOptions& options) {
    if (auto valid = check_plugins4free_source(source); !valid) return fail(valid.error());
    auto page_url = check_plugins4free_page_url(source.pageUrl);
    if (!page_url) return fail(page_url.error());
    // Worked out before the cache lookup because the fallback URL is part of the key; an
    // unqualified one leaves that field empty.
    auto fallback = check_plugins4free_artifact_url(*page_url, reviewed_artifact_url, expected_sha256);
    std::optional<std::string> fallback_text;
    if (fallback) fallback_text = fallback->artifact_url.href();
    std::string key = plugins4free_download_key(source, expected_sha256, fallback_text);
    if (auto hit = find_recent_download(key, expected_sha256)) return *hit;

    auto client = build_download_client(options);
    if (!client) return fail(client.error());

    // The lambda gathers failures of the page request, the POST and the transfer into one result,
    // so a connection failure in any of them can open the fallback.
    auto staged = [&]() -> Result<StagedPackage> {
        auto package_url = request_plugins4free_package_url(*client, *page_url, source);
        if (!package_url) return fail(package_url.error());
        return stage_plugins4free_package(*package_url, app_data, *client, expected_sha256);
    }();
    // Other failures, time-outs included, are returned as they are. The fallback passes its own
    // trimmed digest, which is always set.
    if (!staged && fallback && is_connection_failure(staged.error())) {
        staged = stage_plugins4free_package(fallback->artifact_url, app_data, *client, fallback->expected_sha256);
        if (!staged && is_connection_failure(staged.error())) {
            url::Url plain = fallback->artifact_url;
            if (!url::set_scheme(plain, "http")) return fail("Invalid reviewed Plugins4Free artifact URL.");
            // The redirect rule accepts HTTPS targets only, so this route uses a separate client
            // in RedirectMode::None.
            auto plain_client = make_download_client(options, RedirectMode::None);
            if (!plain_client) return fail(plain_client.error());
            staged = stage_plugins4free_package(plain, app_data, *plain_client, fallback->expected_sha256);
        }
    }
    if (staged) remember_recent_download(key, *staged);
    return staged;
}

}  // namespace kb::download
