#pragma once
// Asynchronous tasks of the package backups, the undo and the managed-removal check, each
// with its blocking worker. A task resolves the app-data folder (and refuses what needs no
// file work) before its worker starts on the blocking pool.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "model/records.hpp"
#include "platform/result.hpp"

namespace kb {

// Plug-in id to the SHA-256 texts of its saved restore packages.
using PackageBackupPins = std::map<std::string, std::vector<std::string>>;

Result<PackageBackupPins> list_package_backups(const framework::AppHandle& app, const std::vector<std::string>& plugin_ids);
Result<std::vector<PackageBackupSummary>> package_backup_inventory(const framework::AppHandle& app);
Status save_package_backup(const framework::AppHandle& app, const std::string& plugin_id, const std::string& plugin_name,
                           const std::string& expected_sha256, const std::string& staged_path);
// None when no saved backup of that plug-in has that SHA-256.
Result<std::optional<StagedPackage>> stage_package_backup(const framework::AppHandle& app, const std::string& plugin_id,
                                                          const std::string& expected_sha256);
Status remove_package_backups(const framework::AppHandle& app, const std::string& plugin_id);
Result<InstallationRecord> undo_install_transaction(const framework::AppHandle& app, const std::string& transaction_id,
                                                    const std::string& restore_sha256, bool confirmed);
Status authorize_managed_removal(const framework::AppHandle& app, const std::string& transaction_id,
                                 const std::string& restore_sha256);

// The blocking workers. The undo and removal-check workers take the plug-in mutation lock.
Result<PackageBackupPins> run_list_package_backups_blocking(const std::filesystem::path& app_data,
                                                            const std::vector<std::string>& plugin_ids);
Result<std::vector<PackageBackupSummary>> run_package_backup_inventory_blocking(const std::filesystem::path& app_data);
Status run_save_package_backup_blocking(const std::filesystem::path& app_data, const std::string& plugin_id,
                                        const std::string& plugin_name, const std::string& expected_sha256,
                                        const std::string& staged_path);
Result<std::optional<StagedPackage>> run_stage_package_backup_blocking(const std::filesystem::path& app_data,
                                                                       const std::string& plugin_id,
                                                                       const std::string& expected_sha256);
Status run_remove_package_backups_blocking(const std::filesystem::path& app_data, const std::string& plugin_id);
Result<InstallationRecord> run_undo_install_transaction_blocking(const std::filesystem::path& app_data,
                                                                 const std::string& transaction_id,
                                                                 const std::string& restore_sha256);
Status run_authorize_managed_removal_blocking(const std::filesystem::path& app_data, const std::string& transaction_id,
                                              const std::string& restore_sha256);

}  // namespace kb
