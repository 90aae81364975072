#pragma once
// The body of download_plugins4free_package: the site's package URL first; when the site or
// that URL cannot be reached and a reviewed artifact URL is eligible, that URL; when it cannot
// be reached either, the same URL over plain HTTP, fetched without following any redirect.
#include <optional>
#include <string>

#include "download/app_data_source.hpp"
#include "download/download_client.hpp"
#include "download/url.hpp"
#include "model/package_records.hpp"
#include "model/plugins4free_source.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::download {

// Packages land in the "staging" folder of the app-data folder, which each staging step asks
// for, so argument errors, a cached answer and the site's answers come first.
Result<StagedPackage> run_plugins4free_download_core(const AppDataSource& app_data,
                                                     const Plugins4FreeDownloadSource& source,
                                                     const std::optional<std::string>& expected_sha256,
                                                     const std::optional<std::string>& reviewed_artifact_url,
                                                     const DownloadOptions& options = {});
inline Result<StagedPackage> run_plugins4free_download_core(const fs::Path& app_data,
                                                            const Plugins4FreeDownloadSource& source,
                                                            const std::optional<std::string>& expected_sha256,
                                                            const std::optional<std::string>& reviewed_artifact_url,
                                                            const DownloadOptions& options = {}) {
    return run_plugins4free_download_core(fixed_app_data(app_data), source, expected_sha256, reviewed_artifact_url,
                                          options);
}

// Stages one URL, repeating the download once when the transfer broke off.
Result<StagedPackage> stage_plugins4free_package(const url::Url& url, const AppDataSource& app_data,
                                                 DownloadClient& client,
                                                 const std::optional<std::string>& expected_sha256);

}  // namespace kb::download
