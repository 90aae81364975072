#include "lib/commands_download.hpp"

#include "download/local_archive.hpp"
#include "download/package_download.hpp"
#include "download/plugins4free_package.hpp"

namespace kb {

using framework::AppHandle;

Result<StagedPackage> download_package(const AppHandle& app, const std::string& url,
                                       const std::optional<std::string>& expected_sha256) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return download::download_package_core(*app_data, url, expected_sha256, app.download_options());
}

Result<StagedPackage> download_plugins4free_package(const AppHandle& app, const Plugins4FreeDownloadSource& source,
                                                    const std::optional<std::string>& expected_sha256,
                                                    const std::optional<std::string>& reviewed_artifact_url) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return download::run_plugins4free_download_core(*app_data, source, expected_sha256, reviewed_artifact_url,
                                                    app.download_options());
}

Result<StagedPackage> stage_selected_archive(const AppHandle& app, const std::string& path) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return download::stage_selected_archive_core(*app_data, path);
}

}  // namespace kb
