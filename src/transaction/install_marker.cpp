/*
 * Writes and removes a small JSON marker that spans an install, and measures what installs keep on
 * disk. Writing comes before the first change and clearing after the last one; a marker still
 * present when storage is measured is reported as an interrupted install. The measuring part also
 * needs the history records, because the backup folders lie below each record's destination and
 * not in the app-data folder.
 */
#include "transaction/install_marker.hpp"

#include <limits>
#include <string>

#include "archive/staging_cleanup.hpp"
#include "platform/system.hpp"
#include "transaction/install_execution.hpp"

namespace kb {

namespace {

// Folds ASCII letters only and searches anywhere in the text, so `C:\PROGRAM FILES (x86)\X`
// matches. The answer merely picks the kind written to the marker.
bool names_program_files(std::string_view destination_root) {
    std::string folded(destination_root);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded.find("program files") != std::string::npos;
}

// Unsigned addition wraps, and a wrapped sum is smaller than either operand: the maximum plus 1
// gives 0, which is less than the maximum, so the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

Status write_install_in_progress_marker(const fs::Path& app_data, std::string_view destination_root) {
    if (auto made = fs::create_private_dirs(app_data); !made) return fail(io_error_text(made.error()));
    auto now = sys::unix_time_seconds();
    if (!now) return fail(now.error());
    const char* kind = names_program_files(destination_root) ? "protected-plugin-folder" : "user-selected-plugin-folder";
    // The kind is one of two fixed words and the time a number, so nothing here needs JSON
    // escaping.
    std::string marker = std::string("{\n  \"destinationKind\": \"") + kind + "\",\n  \"startedAt\": " +
                         std::to_string(*now) + "\n}";
    auto file = fs::create_or_truncate(app_data / kInstallMarkerFileName);
    if (!file) return fail(io_error_text(file.error()));
    if (auto written = file->write_all(marker); !written) return fail(io_error_text(written.error()));
    return {};
}

Status clear_install_in_progress_marker(const fs::Path& app_data) {
    fs::Path marker = app_data / kInstallMarkerFileName;
    // Clearing when no marker is found succeeds, so it may be repeated.
    if (!fs::status(marker)) return {};
    if (auto removed = fs::remove_file(marker); !removed) return fail(io_error_text(removed.error()));
    return {};
}

MaintenanceStatus measure_install_storage(const fs::Path& app_data, const std::vector<InstallationRecord>& records) {
    MaintenanceStatus status;
    auto staging = archive::measure_folder(app_data / "staging");
    status.staging_bytes = staging.bytes;
    status.staging_files = staging.files;
    for (const InstallationRecord& record : records) {
        auto root = fs::path_from_utf8(record.destination_root);
        // A root that is no usable path skips this record alone; the others are still counted.
        if (!root) continue;
        fs::Path folder = transaction_backup_folder(*root, record.transaction_id);
        auto info = fs::status(folder);
        if (!info || !info->is_directory()) continue;
        status.backup_transactions += 1;
        status.backup_bytes = saturating_add(status.backup_bytes, archive::measure_folder(folder).bytes);
    }
    auto marker = fs::status(app_data / kInstallMarkerFileName);
    status.interrupted_install = marker && marker->is_regular();
    return status;
}

}  // namespace kb
