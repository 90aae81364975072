/*
 * Undoes a recorded installation: the copied files are removed and the files they had replaced are
 * moved back from the transaction's backup folder. The record is looked up by id and must be
 * completed, and with protected roots given it must also lie inside one of them. Restoring runs in
 * two passes, first checking all paths and backups, then changing files. The history is saved
 * last, with the record marked as undone. Files that another completed installation lists are left
 * alone.
 */
#include "uninstall/undo_installation.hpp"

#include <algorithm>
#include <string>

#include "model/errors.hpp"
#include "platform/name_rules.hpp"
#include "transaction/path_guards.hpp"
#include "transaction/install_history.hpp"

namespace kb {

namespace {

constexpr std::string_view kHistoryFile = "install-history.json";
constexpr std::string_view kBackupFolder = ".kestrelbloom-backup";

Result<fs::Path> check_recorded_path(std::string_view relative) {
    // The recorded text is put into the message, so a refusal names the entry that caused it.
    auto checked = check_relative_path(relative);
    if (!checked) return fail("Unsafe recorded path: " + std::string(relative));
    return checked;
}

// The comparison is by exact text, so a backup is recognised only when it is recorded in the same
// spelling as the copied path.
bool is_backed_up(const InstallationRecord& record, std::string_view relative) {
    return std::find(record.backed_up.begin(), record.backed_up.end(), relative) != record.backed_up.end();
}

// Backups lie inside the destination folder in one folder per transaction, so installations into
// the same place keep their backups apart.
fs::Path backup_root_of(const fs::Path& destination_root, std::string_view transaction_id) {
    return fs::entry_path(destination_root / kBackupFolder, transaction_id);
}

// GAP: the elevated helper's resolve_plugin_location (a path that may not exist yet, resolved
// through its nearest existing ancestor) is not on this branch; this keeps its contract until
// it is, and only the elevated undo reaches it.
Result<fs::Path> resolve_plugin_location(const fs::Path& path) {
    auto canonical = fs::canonical(path);
    if (canonical) return *canonical;
    // Only a missing path is looked up through its parent; a denied or otherwise failing lookup
    // ends the resolution with its error.
    if (canonical.error().kind != IoErrorKind::NotFound) {
        return fail("Could not resolve the plugin location: " + io_error_to_text(canonical.error()));
    }
    // This ends the recursion at a root, which is its own parent, and refuses a path that ends in
    // a separator, since that has no last name to put back.
    if (path.filename().empty() || !path.has_parent_path() || path.parent_path() == path) {
        return fail("Destination folder is incomplete.");
    }
    auto parent = resolve_plugin_location(path.parent_path());
    if (!parent) return parent;
    // The names that do not exist are appended unresolved: with /p present and /p/x/y absent, the
    // result is the canonical /p followed by x and y.
    return *parent / path.filename();
}

// The same file, as the system decides it: another spelling of the folder or the name counts.
bool lists_file(const std::vector<std::string>& paths, std::string_view root, std::string_view relative,
                std::string_view other_root) {
    const std::string wanted = std::string(root) + "/" + std::string(relative);
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
        return fs::same_file(wanted, std::string(other_root) + "/" + path);
    });
}

bool is_shared_with_another_install(const InstallationRecord& record, std::string_view relative,
                                    const std::vector<InstallationRecord>& history) {
    return std::any_of(history.begin(), history.end(), [&](const InstallationRecord& other) {
        // The record is recognised by its address or by its id, so a copy of it or a second entry
        // with the same id does not count as another owner.
        if (&other == &record || other.status != "completed" || other.transaction_id == record.transaction_id)
            return false;
        // Skipped files count as well, because an installation that found the file already in
        // place relies on it just as much.
        return lists_file(other.copied, record.destination_root, relative, other.destination_root) ||
               lists_file(other.skipped, record.destination_root, relative, other.destination_root);
    });
}

}  // namespace

Result<InstallationRecord> undo_recorded_installation(const fs::Path& app_data, std::string_view transaction_id,
                                                      bool confirmed,
                                                      const std::optional<std::vector<fs::Path>>& protected_roots) {
    if (!confirmed) return fail("Undo requires explicit confirmation.");
    fs::Path history_path = app_data / kHistoryFile;
    auto records = read_install_history_file(history_path);
    if (!records) return fail(records.error());
    // This iterator points into the loaded list, so changing the status below changes the list
    // that is then saved.
    auto record = std::find_if(records->begin(), records->end(),
                               [&](const InstallationRecord& r) { return r.transaction_id == transaction_id; });
    if (record == records->end()) return fail("Installation record not found.");
    if (record->status != "completed") return fail("This installation has already been undone or is not complete.");
    // Runs before any file is touched. Without protected roots this check is left out altogether,
    // whereas an empty list refuses each record.
    if (protected_roots) {
        if (auto inside = check_record_in_protected_folders(*record, *protected_roots); !inside) return fail(inside.error());
    }
    // On failure the function returns before the history is saved, so the stored record keeps its
    // completed status.
    if (auto restored = restore_installation_files(*record, *records); !restored) return fail(restored.error());
    // Marked undone only now that the files are gone.
    record->status = "undone";
    if (auto saved = save_install_history(history_path, *records); !saved) return fail(saved.error());
    return *record;
}

Status restore_installation_files(const InstallationRecord& record, const std::vector<InstallationRecord>& history) {
    auto recorded_root = fs::path_from_utf8(record.destination_root);
    if (!recorded_root) return fail(io_error_text(recorded_root.error()));
    const fs::Path& root = *recorded_root;
    const fs::Path backup_root = backup_root_of(root, record.transaction_id);

    // This pass changes nothing. A bad path or a missing backup in the last entry is thus found
    // before the first file is removed.
    for (const auto& relative : record.copied) {
        auto path = check_recorded_path(relative);
        if (!path) return fail(path.error());
        auto target = fs::status(root / *path);
        // A target that is already gone is accepted, but something else at its name, such as a
        // folder, stops the undo.
        if (target && !target->is_regular()) return fail("Recorded destination is no longer a file: " + relative);
        if (is_backed_up(record, relative)) {
            auto backup = fs::status(backup_root / *path);
            if (!backup || !backup->is_regular()) return fail("Required backup is missing: " + relative);
        }
    }

    for (const auto& relative : record.copied) {
        auto path = check_recorded_path(relative);
        if (!path) return fail(path.error());
        fs::Path target = root / *path;
        // Another install still has this file: it stays as it is, and so does its backup.
        if (is_shared_with_another_install(record, relative, history)) continue;
        // The target is looked at again, and removal is skipped when no regular file is there, so
        // a file the user has already deleted does not fail the undo.
        if (auto info = fs::status(target); info && info->is_regular()) {
            if (auto removed = fs::remove_file(target); !removed) {
                return fail(describe_file_action_failure("remove the installed plugin", removed.error()));
            }
        }
        if (is_backed_up(record, relative)) {
            // The folder may have disappeared along with the installed file, and the move below
            // needs it to exist.
            if (auto made = fs::create_dirs(target.parent_path()); !made) {
                return fail(describe_file_action_failure("restore the plugin folder", made.error()));
            }
            // The backup is moved, not copied, so it is no longer in the backup folder afterwards.
            if (auto moved = fs::rename_replace(backup_root / *path, target); !moved) {
                return fail(describe_file_action_failure("restore the previous plugin", moved.error()));
            }
        }
    }
    return {};
}

Status check_record_in_protected_folders(const InstallationRecord& record, const std::vector<fs::Path>& protected_roots) {
    auto recorded_root = fs::path_from_utf8(record.destination_root);
    if (!recorded_root) return fail(io_error_text(recorded_root.error()));
    auto root = resolve_plugin_location(*recorded_root);
    if (!root) return fail(root.error());
    bool inside = std::any_of(protected_roots.begin(), protected_roots.end(), [&](const fs::Path& protected_root) {
        // The two tests together mean strictly inside: with /p protected, /p/x passes, but /p
        // itself is refused because each path then starts with the other.
        return starts_with_components(*root, protected_root) && !starts_with_components(protected_root, *root);
    });
    if (!inside) return fail("The installation record is outside protected plugin folders.");

    const fs::Path backup_root = backup_root_of(*root, record.transaction_id);
    const std::string outside = "An installed file or backup points outside its recorded plugin folder.";
    for (const auto& relative : record.copied) {
        auto path = check_recorded_path(relative);
        if (!path) return fail(path.error());
        // Resolving follows links in the part that exists, so an entry that looks relative but
        // leads elsewhere through a linked folder shows its real place here. Files already removed
        // can still be checked.
        auto installed = resolve_plugin_location(*root / *path);
        if (!installed) return fail(installed.error());
        if (!starts_with_components(*installed, *root)) return fail(outside);
        if (is_backed_up(record, relative)) {
            auto backup = resolve_plugin_location(backup_root / *path);
            if (!backup) return fail(backup.error());
            // A backup is held to the transaction's own backup folder, which is narrower than the
            // plugin folder that bounds the installed file.
            if (!starts_with_components(*backup, backup_root)) return fail(outside);
        }
    }
    return {};
}

// Joins text and does not look at the disk, so the paths may name files that no longer exist. One
// path that fails the relative path check fails the whole list.
Result<std::vector<fs::Path>> join_recorded_relative_paths(const InstallationRecord& record) {
    std::vector<fs::Path> paths;
    auto root = fs::path_from_utf8(record.destination_root);
    if (!root) return fail(io_error_text(root.error()));
    for (const auto& relative : record.copied) {
        auto path = check_relative_path(relative);
        if (!path) return fail(path.error());
        paths.push_back(*root / *path);
    }
    return paths;
}

}  // namespace kb
