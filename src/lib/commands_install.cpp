#include "lib/commands_install.hpp"

#include "folder_change/folder_change_recovery.hpp"

#include "model/errors.hpp"
#include "platform/fs.hpp"
#include "release_install/release_identity.hpp"
#include "release_install/source_receipts.hpp"
#include "transaction/install_execution.hpp"
#include "transaction/install_history.hpp"
#include "transaction/install_marker.hpp"
#include "transaction/installation_plan.hpp"
#include "transaction/library_identity.hpp"
#include "transaction/mutation_lock.hpp"
#include "transaction/path_guards.hpp"
#include "verification/installation_verification.hpp"

namespace kb {

using framework::AppHandle;

// The order of these steps decides which failure leaves which trace: nothing is written before
// the release identity passed, and the marker stands exactly while plug-in folders and records
// may be half-changed.
Result<InstallExecution> execute_install_transaction(const AppHandle& app, const InstallationPlan& plan,
                                                     const std::string& conflict_policy, bool confirmed,
                                                     const std::optional<std::string>& plugin_id,
                                                     const std::optional<std::string>& plugin_name) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    auto extracted = fs::canonical(*app_data / "staging" / "extracted");
    if (!extracted) return fail(io_error_to_text(extracted.error()));
    auto source_path = fs::path_from_utf8(plan.source_root);
    if (!source_path) return fail(io_error_to_text(source_path.error()));
    auto source_root = fs::canonical(*source_path);
    if (!source_root) return fail(io_error_to_text(source_root.error()));
    if (!starts_with_components(*source_root, *extracted)) return fail("Installation source must be inside Kestrelbloom staging.");

    auto locked_app_data = app.app_data_dir();
    if (!locked_app_data) return fail(framework_error_to_text(locked_app_data.error()));
    auto lock = acquire_plugin_mutation_lock(*locked_app_data);
    if (!lock) return fail(lock.error());

    auto identity = begin_release_identity(*locked_app_data, plan, plugin_id);
    if (!identity) return fail(identity.error());
    if (auto marked = write_install_in_progress_marker(*locked_app_data, plan.destination_root); !marked)
        return fail(marked.error());

    // The package's digest, when the check did not need it yet, is hashed beside the copy; a
    // failure of it takes the copies back as a failed copy would.
    InstallOptions options;
    if (identity->unhashed) options.alongside = [&] { return finish_release_identity(*identity); };
    auto execution = execute_installation_plan(*source_root, plan, conflict_policy, confirmed, options);
    if (!execution) {
        // Execution took back its own copies, so nothing is half-changed any more.
        (void)clear_install_in_progress_marker(*locked_app_data);
        return fail(execution.error());
    }
    // From here a failure leaves the marker: files are in place without their full record.
    if (auto recorded = append_installation_record(*locked_app_data, plan, *execution, conflict_policy, plugin_id,
                                                   plugin_name);
        !recorded)
        return fail(recorded.error());
    if (auto receipt = record_source_receipt(*locked_app_data, execution->transaction_id, plugin_id, identity->digest);
        !receipt)
        return fail(receipt.error());
    if (auto cleared = clear_install_in_progress_marker(*locked_app_data); !cleared) return fail(cleared.error());
    return execution;
}

Result<InstallationPlan> plan_install_transaction(const std::string& extraction_root, const std::string& destination_root,
                                                  const std::vector<std::string>& relative_files) {
    auto extraction = fs::path_from_utf8(extraction_root);
    if (!extraction) return fail(io_error_to_text(extraction.error()));
    auto destination = fs::path_from_utf8(destination_root);
    if (!destination) return fail(io_error_to_text(destination.error()));
    return build_installation_plan(*extraction, *destination, relative_files);
}

Result<InstallationVerification> verify_install_transaction(const InstallationPlan& plan) {
    return verify_installed_files(plan);
}

Result<std::vector<InstallationRecord>> load_install_history(const AppHandle& app) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    auto lock = acquire_plugin_mutation_lock(*app_data);
    if (!lock) return fail(lock.error());
    // An interrupted folder change is finished or rolled back before the history is read.
    if (auto recovered = folder_change::recover_interrupted_folder_change(*app_data); !recovered)
        return fail(recovered.error());
    return read_install_history_file(*app_data / kInstallHistoryFileName);
}

Result<MaintenanceStatus> maintenance_status(const AppHandle& app) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    auto records = read_install_history_file(*app_data / kInstallHistoryFileName);
    if (!records) return fail(records.error());
    return measure_install_storage(*app_data, *records);
}

Result<std::string> load_connected_library_identity(const AppHandle& app, const std::string& candidate) {
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    return load_library_identity(*app_data, candidate);
}

Status erase_connected_library_identity(const AppHandle& app, bool confirmed) {
    // Refused before anything else, even when the app-data folder cannot be resolved.
    if (!confirmed) return fail("Deleting the anonymous library identity requires confirmation.");
    auto app_data = app.app_data_dir();
    if (!app_data) return fail(framework_error_to_text(app_data.error()));
    return erase_library_identity(*app_data);
}

}  // namespace kb
