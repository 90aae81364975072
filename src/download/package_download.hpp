#pragma once
// The body of the download_package command: a reviewed package from its HTTPS artifact URL into
// staging, answered from the recent-download cache when it can be, repeated once when the
// transfer broke off.
#include <optional>
#include <string>
#include <string_view>

#include "download/app_data_source.hpp"
#include "download/download_client.hpp"
#include "model/package_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::download {

// The package lands in the "staging" folder of the app-data folder, which is asked for only
// after the URL check and the cache lookup.
Result<StagedPackage> download_package_core(const AppDataSource& app_data, std::string_view url,
                                            const std::optional<std::string>& expected_sha256,
                                            const DownloadOptions& options = {});
inline Result<StagedPackage> download_package_core(const fs::Path& app_data, std::string_view url,
                                                   const std::optional<std::string>& expected_sha256,
                                                   const DownloadOptions& options = {}) {
    return download_package_core(fixed_app_data(app_data), url, expected_sha256, options);
}

// True for a sentence that begins with "SOURCE_INTERRUPTED:", the one failure worth one repeat.
bool is_interrupted_download(std::string_view sentence);

}  // namespace kb::download
