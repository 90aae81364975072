#pragma once
// The body of download_plugins4free_package: the site's package URL first; when the site or
// that URL cannot be reached and a reviewed artifact URL is eligible, that URL; when it cannot
// be reached either, the same URL over plain HTTP, fetched without following any redirect.
#include <optional>
#include <string>

#include "download/download_client.hpp"
#include "download/url.hpp"
#include "model/package_records.hpp"
#include "model/plugins4free_source.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::download {

// `app_data` is the resolved app-data folder; packages land in its "staging" folder.
Result<StagedPackage> run_plugins4free_download_core(const fs::Path& app_data,
                                                     const Plugins4FreeDownloadSource& source,
                                                     const std::optional<std::string>& expected_sha256,
                                                     const std::optional<std::string>& reviewed_artifact_url,
                                                     const DownloadOptions& options = {});

// Stages one URL, repeating the download once when the transfer broke off.
Result<StagedPackage> stage_plugins4free_package(const url::Url& url, const fs::Path& app_data,
                                                 DownloadClient& client,
                                                 const std::optional<std::string>& expected_sha256);

}  // namespace kb::download
