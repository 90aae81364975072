/*
 * Plans, carries out and verifies installations, and serves their history and the library
 * identity. A plan is built first, then passed to execution and to verification.
 */
#pragma once
// Bodies of the installation commands.
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "model/records.hpp"
#include "platform/result.hpp"

namespace kb {

// The plan's source root must lie inside the staging folder's extracted directory, or nothing is
// installed.
Result<InstallExecution> execute_install_transaction(const framework::AppHandle& app, const InstallationPlan& plan,
                                                     const std::string& conflict_policy, bool confirmed,
                                                     const std::optional<std::string>& plugin_id,
                                                     const std::optional<std::string>& plugin_name);
Result<InstallationPlan> plan_install_transaction(const std::string& extraction_root, const std::string& destination_root,
                                                  const std::vector<std::string>& relative_files);
Result<InstallationVerification> verify_install_transaction(const InstallationPlan& plan);
// Takes the plug-in mutation lock and settles an interrupted folder change, so this is more than a
// read.
Result<std::vector<InstallationRecord>> load_install_history(const framework::AppHandle& app);
// Reads the history without that lock and without recovery.
Result<MaintenanceStatus> maintenance_status(const framework::AppHandle& app);
// Answers the stored library identity (a JSON string).
Result<std::string> load_connected_library_identity(const framework::AppHandle& app, const std::string& candidate);
Status erase_connected_library_identity(const framework::AppHandle& app, bool confirmed);

}  // namespace kb
