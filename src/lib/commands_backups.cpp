/*
 * Runs the backup, undo and removal-check commands in two stages. The task resolves the app-data
 * folder, copies its arguments into a closure and gives that to run_worker; the matching blocking
 * worker then calls the store or the removal code, and its outcome becomes the task's own. The
 * undo and removal-check workers hold the plug-in mutation lock from their first step to their
 * last.
 */
#include "lib/commands_backups.hpp"

#include "lib/async_work.hpp"
#include "package_backups/package_backup_store.hpp"
#include "transaction/mutation_lock.hpp"
#include "uninstall/managed_removal.hpp"
#include "uninstall/undo_installation.hpp"

namespace kb {

using framework::AppHandle;

// ---- Command tasks ----------------------------------------------------------------------

Result<PackageBackupPins> list_package_backups(const AppHandle& app, const std::vector<std::string>& plugin_ids) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    // Both captures are copies: app_data takes the path out of the Result, and plugin_ids copies
    // the list behind the reference, so the closure depends on neither this frame nor the caller's
    // argument.
    return run_worker(app, [app_data = *app_data, plugin_ids] { return run_list_package_backups_blocking(app_data, plugin_ids); });
}

Result<std::vector<PackageBackupSummary>> package_backup_inventory(const AppHandle& app) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return run_worker(app, [app_data = *app_data] { return run_package_backup_inventory_blocking(app_data); });
}

Status save_package_backup(const AppHandle& app, const std::string& plugin_id, const std::string& plugin_name,
                           const std::string& expected_sha256, const std::string& staged_path) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    // The = capture copies the strings that the reference parameters refer to, not the references.
    // app is not used inside the lambda, so it is not captured.
    return run_worker(app, [=, app_data = *app_data] {
        return run_save_package_backup_blocking(app_data, plugin_id, plugin_name, expected_sha256, staged_path);
    });
}

Result<std::optional<StagedPackage>> stage_package_backup(const AppHandle& app, const std::string& plugin_id,
                                                          const std::string& expected_sha256) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    // A failed Result carries an error text, while a success may still be empty; the worker's
    // optional is returned unchanged to keep the two apart.
    return run_worker(app, [=, app_data = *app_data] { return run_stage_package_backup_blocking(app_data, plugin_id, expected_sha256); });
}

Status remove_package_backups(const AppHandle& app, const std::string& plugin_id) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return run_worker(app, [=, app_data = *app_data] { return run_remove_package_backups_blocking(app_data, plugin_id); });
}

Result<InstallationRecord> undo_install_transaction(const AppHandle& app, const std::string& transaction_id,
                                                    const std::string& restore_sha256, bool confirmed) {
    // Refused before the app-data folder is resolved, so no lock is taken for it.
    if (!confirmed) return fail("Uninstall requires explicit confirmation.");
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    // confirmed is not passed on: reaching this point means it was true. The worker cannot test
    // it, so an unconfirmed request must not be sent to the worker directly.
    return run_worker(app, [=, app_data = *app_data] {
        return run_undo_install_transaction_blocking(app_data, transaction_id, restore_sha256);
    });
}

Status authorize_managed_removal(const AppHandle& app, const std::string& transaction_id, const std::string& restore_sha256) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(app_data.error());
    return run_worker(app, [=, app_data = *app_data] {
        return run_authorize_managed_removal_blocking(app_data, transaction_id, restore_sha256);
    });
}

// ---- Blocking workers -------------------------------------------------------------------

Result<PackageBackupPins> run_list_package_backups_blocking(const std::filesystem::path& app_data,
                                                            const std::vector<std::string>& plugin_ids) {
    return list_package_backup_pins(app_data, plugin_ids);
}

Result<std::vector<PackageBackupSummary>> run_package_backup_inventory_blocking(const std::filesystem::path& app_data) {
    return collect_package_backup_inventory(app_data);
}

Status run_save_package_backup_blocking(const std::filesystem::path& app_data, const std::string& plugin_id,
                                        const std::string& plugin_name, const std::string& expected_sha256,
                                        const std::string& staged_path) {
    // The path arrives as UTF-8 text and is converted before the store is called, so a text that
    // cannot be converted ends the call with nothing stored.
    auto staged = fs::path_from_utf8(staged_path);
    if (!staged) return fail(io_error_text(staged.error()));
    return store_package_backup(app_data, plugin_id, plugin_name, expected_sha256, *staged);
}

Result<std::optional<StagedPackage>> run_stage_package_backup_blocking(const std::filesystem::path& app_data,
                                                                       const std::string& plugin_id,
                                                                       const std::string& expected_sha256) {
    return restore_backup_to_staging(app_data, plugin_id, expected_sha256);
}

Status run_remove_package_backups_blocking(const std::filesystem::path& app_data, const std::string& plugin_id) {
    return delete_package_backups(app_data, plugin_id);
}

// The lock token lives on this frame, so it is released on every way out, an early error or
// an exception included.
Result<InstallationRecord> run_undo_install_transaction_blocking(const std::filesystem::path& app_data,
                                                                 const std::string& transaction_id,
                                                                 const std::string& restore_sha256) {
    // Has to come before the check: the lock then spans both the check and the undo, so another
    // holder of it cannot change the files between them. Failing to get the lock ends the call
    // here with its error.
    auto lock = acquire_plugin_mutation_lock(app_data);
    if (!lock) return fail(lock.error());
    // The undo works on the value this check yields, so it cannot run without it. The value is
    // moved out below and must not be read afterwards.
    auto checked = check_managed_removal_files(app_data, transaction_id, restore_sha256);
    if (!checked) return fail(checked.error());
    // The task refused an unconfirmed call already; the application hands in no protected roots.
    return undo_checked_installation(app_data, std::move(*checked), std::nullopt);
}

Status run_authorize_managed_removal_blocking(const std::filesystem::path& app_data, const std::string& transaction_id,
                                              const std::string& restore_sha256) {
    // Covers this check alone and is released on return, so a positive answer holds only for that
    // moment. The undo worker makes its own check under its own lock instead of relying on this
    // one.
    auto lock = acquire_plugin_mutation_lock(app_data);
    if (!lock) return fail(lock.error());
    return check_managed_removal(app_data, transaction_id, restore_sha256);
}

}  // namespace kb
