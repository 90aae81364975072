#include "lib/commands_elevated.hpp"

#include "elevated_helper/helper_session.hpp"
#include "elevated_helper/protected_locations.hpp"
#include "elevated_helper/result_polling.hpp"
#include "lib/async_work.hpp"
#include "model/errors.hpp"
#include "model/helper_documents_json.hpp"

namespace kb {

using framework::AppHandle;

namespace {

Result<fs::Path> app_data_of(const AppHandle& app) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    return *app_data;
}

Result<CompactJson> submit(const AppHandle& app, const std::vector<HelperInstallOperation>& operations,
                           const std::optional<HelperRemoval>& removal) {
    auto ticket = submit_elevated_request(elevated_session_slot(), helper_launch_from_options(app.elevation_options()),
                                          app_data_of(app), operations, removal);
    if (!ticket) return fail(ticket.error());
    return CompactJson{serialize_elevated_request_ticket(*ticket)};
}

}  // namespace

Result<std::vector<bool>> protected_plugin_paths(const AppHandle& app, const std::vector<std::string>& paths) {
    Result<bool> elevated = app.elevation_options().process_elevated ? Result<bool>(*app.elevation_options().process_elevated)
                                                                     : is_process_elevated();
    if (!elevated) return fail(elevated.error());
    return protected_plugin_path_flags(paths, *elevated);
}

Result<CompactJson> read_elevated_install_result(const AppHandle& app, const std::string& session_id,
                                                 const std::string& request_id) {
    auto outcome = read_elevated_helper_result(app_data_of(app), session_id, request_id);
    if (!outcome) return fail(outcome.error());
    if (!*outcome) return CompactJson{"null"};
    auto text = serialize_elevated_helper_result(**outcome);
    if (!text) return fail(text.error());
    return CompactJson{std::move(*text)};
}

Result<CompactJson> launch_elevated_install_helper(const AppHandle& app, const std::vector<HelperInstallOperation>& operations) {
    return run_worker(app, [app, operations] { return run_launch_elevated_install_helper_blocking(app, operations); });
}

Result<CompactJson> launch_elevated_removal(const AppHandle& app, const HelperRemoval& removal, bool confirmed) {
    if (!confirmed) return fail("File changes require explicit confirmation.");
    return run_worker(app, [app, removal] { return run_launch_elevated_removal_blocking(app, removal); });
}

Result<CompactJson> run_launch_elevated_install_helper_blocking(const AppHandle& app,
                                                                const std::vector<HelperInstallOperation>& operations) {
    return submit(app, operations, std::nullopt);
}

Result<CompactJson> run_launch_elevated_removal_blocking(const AppHandle& app, const HelperRemoval& removal) {
    return submit(app, {}, removal);
}

}  // namespace kb
