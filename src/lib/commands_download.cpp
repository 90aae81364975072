/*
 * Each command forwards its arguments to a download core, along with a callable that looks up the
 * app-data folder instead of the folder itself. The two downloads also hand over the app's
 * download options, which staging a local archive does not take. The core's result or failure is
 * returned unchanged.
 */
#include "lib/commands_download.hpp"

#include "download/local_archive.hpp"
#include "download/package_download.hpp"
#include "download/plugins4free_package.hpp"

namespace kb {

using framework::AppHandle;

namespace {

// Resolved when a body first needs it, after the checks of its arguments.
download::AppDataSource app_data_of(const AppHandle& app) {
    // The callable holds a reference to the handle, not a copy, so it may be used only while the
    // caller's handle lives.
    return [&app] { return app.app_data_dir(); };
}

}  // namespace

Result<StagedPackage> download_package(const AppHandle& app, const std::string& url,
                                       const std::optional<std::string>& expected_sha256) {
    return download::download_package_core(app_data_of(app), url, expected_sha256, app.download_options());
}

Result<StagedPackage> download_plugins4free_package(const AppHandle& app, const Plugins4FreeDownloadSource& source,
                                                    const std::optional<std::string>& expected_sha256,
                                                    const std::optional<std::string>& reviewed_artifact_url) {
    return download::run_plugins4free_download_core(app_data_of(app), source, expected_sha256, reviewed_artifact_url,
                                                    app.download_options());
}

Result<StagedPackage> stage_selected_archive(const AppHandle& app, const std::string& path) {
    return download::stage_selected_archive_core(app_data_of(app), path);
}

}  // namespace kb
