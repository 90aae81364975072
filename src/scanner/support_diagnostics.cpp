/*
 * Gathers install counts and storage figures into one record and writes such a record as JSON to a
 * file the user chose. The two steps are independent: the writer saves the record it is given and
 * measures nothing anew. Failures come back as text.
 */
#include "scanner/support_diagnostics.hpp"

#include <algorithm>

#include "model/library_results_json.hpp"
#include "platform/system.hpp"
#include "scanner/entry_names.hpp"
#include "transaction/install_marker.hpp"

namespace kb::scanner {

namespace {

// Matches the status exactly, case included. Records with another status appear only in the total:
// five records with three completed and one undone give 5, 3 and 1.
std::uint64_t count_status(const std::vector<InstallationRecord>& history, std::string_view status) {
    return static_cast<std::uint64_t>(
        std::count_if(history.begin(), history.end(), [status](const InstallationRecord& r) { return r.status == status; }));
}

}  // namespace

Result<SupportDiagnostics> build_support_diagnostics(const fs::Path& app_data, std::string_view app_version,
                                                     std::uint64_t inventory_count,
                                                     const std::vector<InstallationRecord>& history) {
    MaintenanceStatus storage = measure_install_storage(app_data, history);
    auto now = sys::unix_time_seconds();
    // Without a clock reading no record is returned, so generated_at always holds a real reading.
    if (!now) return fail(now.error());

    SupportDiagnostics diagnostics;
    diagnostics.generated_at = *now;
    diagnostics.app_version = std::string(app_version);
    diagnostics.inventory_count = inventory_count;
    diagnostics.history_count = history.size();
    diagnostics.completed_installs = count_status(history, "completed");
    diagnostics.undone_installs = count_status(history, "undone");
    diagnostics.staging_bytes = storage.staging_bytes;
    diagnostics.staging_files = storage.staging_files;
    diagnostics.backup_bytes = storage.backup_bytes;
    diagnostics.backup_transactions = storage.backup_transactions;
    diagnostics.interrupted_install = storage.interrupted_install;
    diagnostics.privacy = kDiagnosticsPrivacy;
    return diagnostics;
}

Status write_support_diagnostics_file(const SupportDiagnostics& diagnostics, const std::string& destination) {
    auto path = fs::path_from_utf8(destination);
    if (!path) return fail(io_error_text(path.error()));
    const std::string file_name = fs::entry_name(*path);
    auto extension = name_extension(file_name);
    // This check must come before the file is opened, since opening empties an existing file. The
    // comparison is case-sensitive: report.JSON is refused, and so is a file named just .json,
    // which counts as having no extension.
    if (!extension || *extension != "json") return fail("Support diagnostics must be saved as a .json file.");
    // The user named this file, so a link to it is followed; but a pipe or a device would hold
    // the dispatcher for ever.
    auto file = fs::create_or_truncate_through_link(*path);
    // The case is recognized by its message text, so it depends on that shared constant and has to
    // be tested before the general error.
    if (!file && file.error().message == fs::kNotRegularFileText)
        return fail("Support diagnostics can only be saved to a regular file.");
    if (!file) return fail(io_error_text(file.error()));
    // The file was emptied on opening, so a failed write does not bring back its earlier content.
    if (auto written = file->write_all(serialize_support_diagnostics_pretty(diagnostics)); !written)
        return fail(io_error_text(written.error()));
    return {};
}

}  // namespace kb::scanner
