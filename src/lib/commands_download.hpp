#pragma once
// Bodies of the commands that put a package into staging.
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "model/records.hpp"
#include "platform/result.hpp"

namespace kb {

// Asynchronous tasks without a blocking worker: the download runs on the runtime's task thread.
Result<StagedPackage> download_package(const framework::AppHandle& app, const std::string& url,
                                       const std::optional<std::string>& expected_sha256);
Result<StagedPackage> download_plugins4free_package(const framework::AppHandle& app, const Plugins4FreeDownloadSource& source,
                                                    const std::optional<std::string>& expected_sha256,
                                                    const std::optional<std::string>& reviewed_artifact_url);

// Synchronous.
Result<StagedPackage> stage_selected_archive(const framework::AppHandle& app, const std::string& path);

}  // namespace kb
