#include "lib/commands_elevated.hpp"

#include "lib/async_work.hpp"
#include "lib/not_available.hpp"

namespace kb {

using framework::AppHandle;

Result<std::vector<bool>> protected_plugin_paths(const std::vector<std::string>&) { return not_available("protected_plugin_paths"); }

Result<CompactJson> read_elevated_install_result(const AppHandle&, const std::string&, const std::string&) {
    return not_available("read_elevated_install_result");
}

Result<CompactJson> launch_elevated_install_helper(const AppHandle& app, const std::vector<HelperInstallOperation>& operations) {
    return run_worker(app, [app, operations] { return run_launch_elevated_install_helper_blocking(app, operations); });
}

Result<CompactJson> launch_elevated_removal(const AppHandle& app, const HelperRemoval& removal, bool confirmed) {
    if (!confirmed) return fail("File changes require explicit confirmation.");
    return run_worker(app, [app, removal] { return run_launch_elevated_removal_blocking(app, removal); });
}

Result<CompactJson> run_launch_elevated_install_helper_blocking(const AppHandle&, const std::vector<HelperInstallOperation>&) {
    return not_available("launch_elevated_install_helper");
}

Result<CompactJson> run_launch_elevated_removal_blocking(const AppHandle&, const HelperRemoval&) {
    return not_available("launch_elevated_removal");
}

}  // namespace kb
