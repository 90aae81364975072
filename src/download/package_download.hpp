#pragma once
// The body of the download_package command: a reviewed package from its HTTPS artifact URL into
// staging, answered from the recent-download cache when it can be, repeated once when the
// transfer broke off.
#include <optional>
#include <string>
#include <string_view>

#include "download/download_client.hpp"
#include "model/package_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::download {

// `app_data` is the app-data folder as the framework resolved it; the package lands in its
// "staging" folder. A failed resolution is answered only after the URL check and the cache.
Result<StagedPackage> download_package_core(const Result<fs::Path>& app_data, std::string_view url,
                                            const std::optional<std::string>& expected_sha256,
                                            const DownloadOptions& options = {});

// True for a sentence that begins with "SOURCE_INTERRUPTED:", the one failure worth one repeat.
bool is_interrupted_download(std::string_view sentence);

}  // namespace kb::download
