/*
 * Brings an interrupted folder change to a settled state from the journal it left on disk.
 * Recovery reads the journal, checks it against the plan inside it, the receipts and the folders,
 * and then lets the recorded phase decide: "copying" and "metadata" are undone, "committed" is
 * completed. Undoing restores the old settings where needed, deletes the new copies that staging
 * proves were made by this move, and drops the journal last. The journal is the shared state, so a
 * run that stops early leaves it in place and the next run starts again from it.
 */
#include "folder_change/folder_change_recovery.hpp"

#include <algorithm>
#include <set>

#include "model/protected_locations.hpp"
#include "folder_change/fault_points.hpp"
#include "folder_change/folder_change_lock.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_move.hpp"
#include "folder_change/folder_paths.hpp"
#include "folder_change/saved_plans.hpp"
#include "model/folder_change_json.hpp"
#include "platform/system.hpp"
#include "uninstall/managed_removal.hpp"

namespace kb::folder_change {

namespace {

// Blank means spaces and the control characters from tab to carriage return. An empty text also
// counts as blank, since `all_of` holds for an empty range.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Matches ".tmp" followed by exactly six ASCII letters or digits: ".tmpA1b2C3" passes,
// ".tmp-12345" and ".tmpfile" do not. The narrow pattern keeps the cleanup away from other files
// in the folder.
bool is_temporary_name(std::string_view name) {
    if (name.size() != 10 || !name.starts_with(".tmp")) return false;
    return std::all_of(name.begin() + 4, name.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// Temporary files of record, journal and plan writes that a crash stopped before their rename.
// Every such write runs under the plug-in mutation lock, which the caller holds, so none of
// them can still be in use.
void remove_abandoned_temporary_files(const fs::Path& folder) {
    // Best effort: a folder that cannot be listed, or a file that cannot be removed, does not stop
    // recovery.
    auto entries = fs::list_dir(folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.type == fs::FileType::Regular && is_temporary_name(entry.name)) (void)fs::remove_file(fs::entry_path(folder, entry.name));
    }
}

// The result points into `plan`, so it is valid only while the plan lives and its profiles are
// unchanged; null when the old settings lack the profile.
const DestinationProfile* moved_profile_of(const SavedPlan& plan) {
    for (const auto& profile : plan.old.profiles) {
        if (profile.id == plan.summary.profile_id) return &profile;
    }
    return nullptr;
}

// Rebuilds the list of files to move from the installation receipts and demands that it equals the
// plan's list, so the journal alone cannot decide which files are touched.
Status validate_move_receipts(const fs::Path& app_data, const Journal& journal, const fs::Path& canonical_destination) {
    const SavedPlan& plan = journal.plan;
    const DestinationProfile* moved = moved_profile_of(plan);
    if (!moved) return fail("The original saved folder is missing from recovery.");
    auto moved_path = recorded_folder_path(moved->path);
    if (!moved_path) return fail(moved_path.error());
    auto source = validate_plugin_folder_choice(*moved_path, app_data);
    if (!source) return fail(source.error());
    // Compared by folder key, not by raw text. Source and destination may not contain each other,
    // or undoing one side could reach files of the other.
    if (folder_path_key(*source) != folder_path_key(plan.summary.source_path) ||
        relative_path_within(*source, canonical_destination) || relative_path_within(canonical_destination, *source))
        return fail("The folder-change source no longer matches its reviewed location.");
    // A repeated id shrinks the set: two entries "a" give one id against two transactions. With
    // the equal pin count and the lookup below, ids and pins match one to one.
    std::set<std::string> ids(plan.transactions.begin(), plan.transactions.end());
    if (ids.size() != plan.transactions.size() || ids.size() != plan.receipt_pins.size())
        return fail("The recovery receipt list is invalid.");
    std::set<std::string> collected;
    for (const std::string& id : ids) {
        auto record = std::find_if(plan.old.history.begin(), plan.old.history.end(),
                                   [&](const InstallationRecord& r) { return r.transaction_id == id; });
        if (record == plan.old.history.end()) return fail("The recovery receipt is missing.");
        // A receipt counts only when it completed, names a plug-in, copied at least one file and
        // backed up none.
        if (record->status != "completed" || !record->plugin_id || is_blank(*record->plugin_id) ||
            !record->backed_up.empty() || record->copied.empty())
            return fail("The recovery receipt does not authorize a managed move.");
        auto recorded_root = recorded_folder_path(record->destination_root);
        if (!recorded_root) return fail(recorded_root.error());
        // The receipt may record its root under the folder as saved or under its validated form,
        // so both are tried.
        auto offset = relative_path_within(*moved_path, *recorded_root);
        if (!offset) offset = relative_path_within(*source, *recorded_root);
        if (!offset) return fail("A recovery receipt is outside its original folder.");
        for (const std::string& copied : record->copied) {
            auto normalized = normalize_record_relative_path(copied);
            if (!normalized) return fail(normalized.error());
            // Copied paths are relative to the receipt's root, while plan paths are relative to
            // the moved folder. With the root one level down in "Synth", "a.dll" becomes
            // "Synth/a.dll"; an empty offset means both folders are the same.
            std::string text = offset->empty() ? *normalized : fs::path_text(join_relative(*offset, *normalized));
            std::replace(text.begin(), text.end(), '\\', '/');
            collected.insert(text);
        }
        auto pin = plan.receipt_pins.find(id);
        if (pin == plan.receipt_pins.end()) return fail("The recovery restore pin is missing.");
        if (auto allowed = check_managed_removal(app_data, id, pin->second); !allowed) return fail(allowed.error());
    }
    std::set<std::string> planned;
    for (const MoveFile& file : plan.files) planned.insert(file.relative);
    // Both journal lists must be subsets of the plan, because the rollback turns the `intended`
    // entries into paths to delete.
    bool listed = std::all_of(journal.intended.begin(), journal.intended.end(), [&](const auto& r) { return planned.contains(r); }) &&
                  std::all_of(journal.created.begin(), journal.created.end(), [&](const auto& r) { return planned.contains(r); });
    // The size comparison catches a file listed twice in the plan, which the set comparison alone
    // would miss.
    if (collected != planned || planned.size() != plan.files.size() || !listed)
        return fail("The recovery file list does not match its managed installation receipts.");
    return {};
}

// Must come after all other work of its branch: once the journal is gone, the next run finds
// nothing to recover.
Status delete_journal(const fs::Path& app_data) {
    if (auto removed = fs::remove_file(journal_path(app_data)); !removed)
        return fail(describe_folder_change_io_error(removed.error()));
    return {};
}

// A move an elevated helper started in a protected folder: this process has no rights there,
// so it changes nothing and says how to finish, instead of failing half way through a rollback.
std::string elevation_needed_sentence(const SavedPlan& plan) {
    return "ELEVATION_REQUIRED: The folder move " + plan.summary.plan_id + " from " + plan.summary.source_path + " to " +
           plan.summary.destination_path +
           " was interrupted, and only Windows administrator permission can finish or undo it. No file was removed. "
           "Finish the move with administrator permission; until then the folders and the "
           "installation history cannot be loaded.";
}

}  // namespace

// A failed elevation query counts as not elevated. `continue_journal` keeps its default of true.
FolderChangeRights current_folder_change_rights() {
    auto elevated = sys::is_process_elevated();
    return FolderChangeRights{elevated && *elevated};
}

// A failed lookup of the protected roots gives false, the same as a path outside them.
bool in_protected_plugin_root(const fs::Path& path) {
    // The same test the page asks before it sends a move to the elevated helper.
    auto found = any_path_in_protected_roots({fs::path_text(path)}, protected_plugin_roots());
    return found && *found;
}

// Device and inode together identify a file on disk, so two hard links to one file give equal
// identities while two copies with the same bytes do not.
IoResult<FileIdentity> read_file_identity(fs::File& file) {
    auto info = file.info();
    if (!info) return io_fail(info.error());
    return FileIdentity{info->device, info->inode};
}

// Every check up to the phase branches runs before settings, plug-in files or the journal are
// changed; the abandoned temporary files are the one thing removed earlier.
Result<RecoveryOutcome> recover_folder_change_journal(const fs::Path& app_data, FolderChangeRights rights,
                                                      const std::optional<ReviewedPlan>& reviewed) {
    remove_abandoned_temporary_files(app_data);
    remove_abandoned_temporary_files(app_data / kPlansFolderName);
    auto bytes = read_folder_change_metadata(journal_path(app_data));
    if (!bytes) return fail(bytes.error());
    // No journal means no interrupted change: the outcome stays `Nothing`, with an empty plan id.
    if (!*bytes) return RecoveryOutcome{};
    auto parsed = parse_folder_change_journal(**bytes);
    if (!parsed) return fail(describe_folder_change_json_error(parsed.error()));
    const Journal& journal = *parsed;
    const SavedPlan& plan = journal.plan;
    // App data is anybody's of this user to write: a journal is acted on with administrator
    // rights only when it holds the very plan the authenticated request names.
    if (reviewed && !is_reviewed_plan(plan, *reviewed)) return fail(std::string(kForeignJournal));
    // Called for its check alone: a plan id that yields no saved-plan path is refused, and the
    // path itself is not used.
    if (auto path = saved_folder_change_plan_path(app_data, plan.summary.plan_id); !path) return fail(path.error());

    auto source_path = recorded_folder_path(plan.summary.source_path);
    if (!source_path) return fail(source_path.error());
    auto destination_path = recorded_folder_path(plan.summary.destination_path);
    if (!destination_path) return fail(destination_path.error());
    // A settings-only change passes without elevation even for protected folders, since it moves
    // no files there.
    if (journal.move_managed && !rights.elevated &&
        (in_protected_plugin_root(*source_path) || in_protected_plugin_root(*destination_path)))
        return fail(elevation_needed_sentence(plan));

    auto destination = validate_plugin_folder_choice(*destination_path, app_data);
    if (!destination) return fail(destination.error());
    // Validation can resolve the recorded path to another folder than the one in the plan; then
    // the recorded relative paths would point to the wrong place.
    if (folder_path_key(*destination) != folder_path_key(plan.summary.destination_path))
        return fail("The folder-change destination changed before recovery.");
    // The new settings are derived again from the plan and must equal those in the journal,
    // because the phases below compare the disk with `new_state`.
    auto computed = compute_folder_change_settings(plan, journal.move_managed);
    if (!computed || *computed != journal.new_state)
        return fail("Folder-change recovery metadata does not match the original reviewed settings.");
    // With both file lists empty and no staging folder, the shared rollback below has no files to
    // delete for a settings-only change.
    if (!journal.move_managed) {
        if (!journal.created.empty() || !journal.intended.empty() || journal.temporary_directory)
            return fail("A settings-only folder change may not contain file operations.");
    } else if (auto valid = validate_move_receipts(app_data, journal, *destination); !valid) {
        return fail(valid.error());
    }

    RecoveryOutcome outcome;
    outcome.plan_id = plan.summary.plan_id;
    if (journal.phase == "copying" || journal.phase == "metadata") {
        if (journal.phase == "metadata") {
            auto current = load_folder_change_settings(app_data);
            if (!current) return fail(current.error());
            // History and profiles are tested separately, so a crash between writing one and the
            // other is accepted, such as new history beside old profiles. Any third state means
            // something else changed the settings, and nothing is overwritten.
            bool history_known = current->history == plan.old.history || current->history == journal.new_state.history;
            bool profiles_known = current->profiles == plan.old.profiles || current->profiles == journal.new_state.profiles;
            if (!history_known || !profiles_known)
                return fail("The folder-change recovery settings changed. Files were retained for review.");
            // Settings go back before the copies are deleted; otherwise a stop in between could
            // leave the settings pointing at removed files. A repeat passes the test above, since
            // the old state is also accepted.
            if (auto restored = write_folder_change_settings(app_data, plan.old); !restored) return fail(restored.error());
        }
        if (auto rolled = roll_back_folder_change_copies(journal); !rolled) return fail(rolled.error());
        // Covers a staging folder that was made before the journal recorded it.
        if (journal.move_managed && !journal.temporary_directory)
            remove_unrecorded_empty_staging_folder(*destination, journal);
        if (auto removed = delete_journal(app_data); !removed) return fail(removed.error());
        outcome.kind = RecoveryOutcome::Kind::RolledBack;
        return outcome;
    }
    if (journal.phase == "committed") {
        // Tested only in this phase, so a journal that may not be continued can still be rolled
        // back above.
        if (!rights.continue_journal) return fail(std::string(kJournalNotStartedByHelper));
        auto current = load_folder_change_settings(app_data);
        if (!current) return fail(current.error());
        // The committed profiles with the moved one switched off are accepted too, so disabling
        // that profile after the commit does not block finishing. Any other difference, such as a
        // changed path, does.
        auto disconnected = journal.new_state.profiles;
        for (auto& profile : disconnected) {
            if (profile.id == plan.summary.profile_id) {
                profile.enabled = false;
                break;
            }
        }
        if (current->history != journal.new_state.history ||
            (current->profiles != journal.new_state.profiles && current->profiles != disconnected))
            return fail(
                "An interrupted folder move needs review because its saved settings changed. Both source and target "
                "copies are retained.");
        outcome.kind = RecoveryOutcome::Kind::Finished;
        // A managed move hands the journal to `finish_folder_move` and returns its result; a
        // settings-only change has no work left but deleting the journal, and `finished` stays
        // empty.
        if (journal.move_managed) {
            auto finished = finish_folder_move(app_data, journal);
            if (!finished) return fail(finished.error());
            outcome.finished = std::move(*finished);
        } else if (auto removed = delete_journal(app_data); !removed) {
            return fail(removed.error());
        }
        return outcome;
    }
    return fail("Invalid folder-change recovery state.");
}

// Can be repeated after a stop: entries already deleted are skipped, and the staging folder, the
// proof of ownership, goes last.
Status roll_back_folder_change_copies(const Journal& journal) {
    const SavedPlan& plan = journal.plan;
    auto recorded_new_folder = recorded_folder_path(plan.summary.destination_path);
    if (!recorded_new_folder) return fail(recorded_new_folder.error());
    const fs::Path& new_folder = *recorded_new_folder;
    auto staging = resolve_private_staging_folder(journal);
    if (!staging) return fail(staging.error());
    // Walks `intended`, not `created`, so a file placed just before a crash is covered even if it
    // was not yet recorded as created. Newest entries go first.
    for (auto entry = journal.intended.rbegin(); entry != journal.intended.rend(); ++entry) {
        auto relative = normalize_record_relative_path(*entry);
        if (!relative) return fail(relative.error());
        fs::Path final_path = join_relative(new_folder, *relative);
        if (auto checked = check_folder_path_components(final_path); !checked) return checked;
        // Never placed, or deleted by an earlier run; only empty parent folders can be left to
        // clear.
        if (!fs::symlink_status(final_path)) {
            remove_empty_parent_folders(final_path, new_folder);
            continue;
        }
        if (!*staging) return fail("Missing private staging ownership proof.");
        fs::Path staged = join_relative(**staging, *relative);
        if (auto checked = check_folder_path_components(staged); !checked) return checked;
        // Without the staged counterpart nothing shows that this move made the final file, so it
        // stays.
        if (!fs::symlink_status(staged)) continue;
        auto final_file = fs::open_read_nofollow(final_path);
        if (!final_file) return fail(describe_folder_change_io_error(final_file.error()));
        auto staged_file = fs::open_read_nofollow(staged);
        if (!staged_file) return fail(describe_folder_change_io_error(staged_file.error()));
        auto final_identity = read_file_identity(*final_file);
        if (!final_identity) return fail(describe_folder_change_io_error(final_identity.error()));
        auto staged_identity = read_file_identity(*staged_file);
        if (!staged_identity) return fail(describe_folder_change_io_error(staged_identity.error()));
        // Closed before the deletion below, because an open handle can block removing a file on
        // Windows.
        final_file->close();
        staged_file->close();
        // Equal identities mean both names lead to the same file. Device 5, inode 900 against
        // inode 901 is somebody else's file, even with equal content, and is left alone.
        if (*final_identity != *staged_identity) continue;
        auto file = std::find_if(plan.files.begin(), plan.files.end(), [&](const MoveFile& f) { return f.relative == *entry; });
        if (file == plan.files.end()) return fail("Invalid recovery file list.");
        // Identity alone is not enough: an edit through the final name changes the staged file as
        // well, so the file must still match the plan before it is deleted.
        if (!file_matches_move_file(final_path, *file))
            return fail("The new copy " + fs::path_text(final_path) +
                        " was modified after the interrupted operation. Both it and the original were retained for review.");
        if (auto removed = fs::remove_file(final_path); !removed) return fail(describe_folder_change_io_error(removed.error()));
        remove_empty_parent_folders(final_path, new_folder);
        // A stop here leaves the journal and staging in place, so the next run continues with the
        // remaining files.
        if (auto point = reach_fault_point("copy-rolled-back")) return fail(folder_change_failure(*point));
    }
    return remove_private_staging_folder(journal);
}

// `hold` keeps the lock until return. The outcome is dropped, so callers learn only whether
// loading may go on.
Status recover_interrupted_folder_change(const fs::Path& app_data, FolderChangeRights rights) {
    auto hold = acquire_folder_change_lock();
    if (!hold) return fail(hold.error());
    auto recovered = recover_folder_change_journal(app_data, rights);
    if (!recovered) return fail(recovered.error());
    return {};
}

Status recover_interrupted_folder_change(const fs::Path& app_data) {
    return recover_interrupted_folder_change(app_data, current_folder_change_rights());
}

}  // namespace kb::folder_change
