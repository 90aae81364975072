#include "lib/commands_install.hpp"

#include "lib/not_available.hpp"

namespace kb {

using framework::AppHandle;

Result<InstallExecution> execute_install_transaction(const AppHandle&, const InstallationPlan&, const std::string&, bool,
                                                     const std::optional<std::string>&, const std::optional<std::string>&) {
    return not_available("execute_install_transaction");
}

Result<InstallationPlan> plan_install_transaction(const std::string&, const std::string&, const std::vector<std::string>&) {
    return not_available("plan_install_transaction");
}

Result<InstallationVerification> verify_install_transaction(const InstallationPlan&) {
    return not_available("verify_install_transaction");
}

Result<std::vector<InstallationRecord>> load_install_history(const AppHandle&) { return not_available("load_install_history"); }

Result<MaintenanceStatus> maintenance_status(const AppHandle&) { return not_available("maintenance_status"); }

Result<std::string> load_connected_library_identity(const AppHandle&, const std::string&) {
    return not_available("load_connected_library_identity");
}

Status erase_connected_library_identity(const AppHandle&, bool confirmed) {
    // Refused before anything else, even when the app-data folder cannot be resolved.
    if (!confirmed) return fail("Deleting the anonymous library identity requires confirmation.");
    return not_available("erase_connected_library_identity");
}

}  // namespace kb
