#include "lib/commands_download.hpp"

#include "download/local_archive.hpp"
#include "download/package_download.hpp"
#include "download/plugins4free_package.hpp"

namespace kb {

using framework::AppHandle;

// The URL check and the recent-download cache come before the app-data folder is needed.
Result<StagedPackage> download_package(const AppHandle& app, const std::string& url,
                                       const std::optional<std::string>& expected_sha256) {
    return download::download_package_core(app.app_data_dir(), url, expected_sha256, app.download_options());
}

Result<StagedPackage> download_plugins4free_package(const AppHandle& app, const Plugins4FreeDownloadSource& source,
                                                    const std::optional<std::string>& expected_sha256,
                                                    const std::optional<std::string>& reviewed_artifact_url) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return download::run_plugins4free_download_core(*app_data, source, expected_sha256, reviewed_artifact_url,
                                                    app.download_options());
}

// The picked file is checked and opened before the app-data folder is needed.
Result<StagedPackage> stage_selected_archive(const AppHandle& app, const std::string& path) {
    return download::stage_selected_archive_core(app.app_data_dir(), path);
}

}  // namespace kb
