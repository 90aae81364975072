/*
 * Carries out a saved plan under the folder-change lock, with a journal on disk as the record of
 * how far it got. Any interrupted change is recovered first, then the plan is loaded and compared
 * with the present settings and, for a move, with the files. The journal is written before the
 * first change and removed last, so a stop in between leaves something to recover from. A failed
 * commit is undone at once in this same call. The folder lookup at the end reads the same journal
 * and plan files, so that it names the folders the apply would act on.
 */
#include "folder_change/folder_change_apply.hpp"

#include "folder_change/folder_change_lock.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_move.hpp"
#include "folder_change/folder_paths.hpp"
#include "platform/parallel_work.hpp"
#include "folder_change/saved_plans.hpp"
#include "model/folder_change_json.hpp"

namespace kb::folder_change {

namespace {

constexpr std::string_view kMoveManaged = "move-managed";
constexpr std::string_view kFutureOnly = "future-only";

// The checks a move repeats against a fresh preview and the disk; nothing is changed.
// `memo` carries the run's hashes: the fresh preview's restore-package checks and its hashing
// read each original once, and the checks after it reuse what did not change.
Result<fs::Path> check_move_still_valid(const fs::Path& app_data, const SavedPlan& plan, const fs::Path& destination,
                                        HashMemo& memo) {
    // A plan with blockers can still be saved and used for future installs, so the move has to
    // test this for itself.
    const FolderChangePlan& summary = plan.summary;
    if (!summary.can_move)
        return fail(
            "This preview cannot safely move the recorded plugins. Change the folder for future installs or resolve the "
            "listed issues first.");
    auto fresh = build_folder_change_preview(app_data, summary.profile_id, summary.destination_path, &memo);
    if (!fresh) return fail(fresh.error());
    // Only what describes the work is compared; the plan id and creation time differ with each
    // preview. The file counts are compared before the lists because the list comparison walks
    // only as far as the shorter list.
    bool same = fresh->summary.can_move && fresh->summary.source_path == summary.source_path &&
                fresh->summary.format == summary.format && fresh->files.size() == plan.files.size() &&
                move_file_lists_equal(fresh->files, plan.files) && fresh->transactions == plan.transactions &&
                fresh->source_files == plan.source_files && fresh->receipt_pins == plan.receipt_pins;
    if (!same) return fail("The recorded installations or folder contents changed. Preview the move again.");
    auto source = validate_plugin_folder_text(summary.source_path, app_data);
    if (!source) return fail(source.error());
    // The originals and the targets are looked at side by side first (nothing is changed); the
    // answers are then taken in plan order.
    std::vector<Result<std::string>> relatives;
    for (const MoveFile& file : plan.files) relatives.push_back(normalize_record_relative_path(file.relative));
    // One char per file, not a vector of bool: that type packs several flags into one byte, and
    // parallel writes to neighbouring flags would then race.
    std::vector<char> unchanged(plan.files.size(), 0);
    std::vector<Status> target_checked(plan.files.size());
    std::vector<char> target_taken(plan.files.size(), 0);
    for_each_in_parallel(
        plan.files.size(),
        [&](std::size_t i) {
            if (!relatives[i]) return;
            unchanged[i] = file_matches_move_file(join_relative(*source, *relatives[i]), plan.files[i], &memo);
            fs::Path target = join_relative(destination, *relatives[i]);
            // The target is looked up only if its path components passed the check. The lookup
            // does not follow links, so even a link that points nowhere counts as a conflicting
            // file.
            target_checked[i] = check_folder_path_components(target);
            if (target_checked[i]) target_taken[i] = fs::symlink_status(target).has_value();
        },
        kEveryCore);
    // The parallel part only stores answers. Reading them in plan order makes the reported error
    // the first one in the plan, whichever thread finished first.
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const auto& relative = relatives[i];
        if (!relative) return fail(relative.error());
        if (!unchanged[i]) return fail("An original file changed after the preview. Preview the folder change again.");
        if (!target_checked[i]) return fail(target_checked[i].error());
        if (target_taken[i]) return fail("The new folder gained a conflicting file. Nothing was moved; preview again.");
    }
    // The files of the plan were checked one by one above; the full listing also catches files
    // that were added or removed next to them.
    auto listed = list_folder_files(*source);
    if (!listed || *listed != plan.source_files)
        return fail("The original folder contents changed. Preview the folder change again.");
    return *source;
}

// Best effort: a plan file that cannot be removed does not turn a finished change into a failure.
void delete_plan_file(const fs::Path& app_data, std::string_view plan_id) {
    if (auto path = saved_folder_change_plan_path(app_data, plan_id)) (void)fs::remove_file(*path);
}

}  // namespace

// Compares by position, so both lists must be in the same order. Previews build theirs from a map
// keyed by relative path, which gives that order.
bool move_file_lists_equal(const std::vector<MoveFile>& a, const std::vector<MoveFile>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i].size != b[i].size || a[i].relative != b[i].relative || a[i].sha256 != b[i].sha256) return false;
    }
    return true;
}

Result<FolderChangeResult> apply_folder_change_plan(const fs::Path& app_data, std::string_view plan_id,
                                                    std::string_view mode, bool confirmed, FolderChangeRights rights,
                                                    const std::optional<ReviewedPlan>& reviewed) {
    // The confirmation and the mode are checked before the lock and the recovery, so a call
    // refused here has touched nothing.
    if (!confirmed) return fail("Changing a folder or moving plugins requires explicit confirmation.");
    if (mode != kMoveManaged && mode != kFutureOnly) return fail("Choose how to change the folder.");
    bool move_managed = mode == kMoveManaged;
    auto hold = acquire_folder_change_lock();
    if (!hold) return fail(hold.error());
    // Recovery comes before the plan is loaded, because an interrupted change may have left
    // settings and files halfway, and the comparisons below need a settled state.
    auto recovered = recover_folder_change_journal(app_data, rights, reviewed);
    if (!recovered) return fail(recovered.error());
    // The helper finishing an interrupted move of this very plan: the change is done.
    if (recovered->kind == RecoveryOutcome::Kind::Finished && recovered->plan_id == plan_id && recovered->finished) {
        delete_plan_file(app_data, plan_id);
        return std::move(*recovered->finished);
    }
    // A caller whose rights do not include continuing a journal stops after the rollback and has
    // to be asked again. With that right, the call goes on to apply the saved plan afresh.
    if (recovered->kind == RecoveryOutcome::Kind::RolledBack && !rights.continue_journal)
        return fail(std::string(kJournalOnlyRolledBack));

    auto plan = load_saved_folder_change_plan(app_data, plan_id);
    if (!plan) return fail(plan.error());
    if (reviewed && !is_reviewed_plan(*plan, *reviewed)) return fail(std::string(kPlanChangedAfterPreview));
    auto current = load_folder_change_settings(app_data);
    if (!current) return fail(current.error());
    // The settings must equal those saved with the plan, because a rollback writes exactly that
    // old state back. Had they changed since the preview, the rollback would wipe out the newer
    // change.
    if (*current != plan->old) return fail("Your folders or installation history changed. Preview this folder change again.");
    auto destination = validate_plugin_folder_text(plan->summary.destination_path, app_data);
    if (!destination) return fail(destination.error());
    // Shared by the checks and the finishing step, so that a file which did not change need not be
    // hashed again.
    HashMemo memo;
    // A change for future installs touches no plugin file, so it needs none of the file checks.
    if (move_managed) {
        if (auto valid = check_move_still_valid(app_data, *plan, *destination, memo); !valid) return fail(valid.error());
    }
    auto settings = compute_folder_change_settings(*plan, move_managed);
    if (!settings) return fail(settings.error());

    Journal journal;
    journal.phase = "copying";
    journal.plan = *plan;
    journal.new_state = std::move(*settings);
    journal.move_managed = move_managed;
    // Must be on disk before the first file is copied. If this write fails, the call ends with the
    // settings and the plugin files as they were.
    if (auto written = write_folder_change_journal(journal_path(app_data), journal); !written) return fail(written.error());

    CommitContext context{move_managed, *destination, journal, app_data, false};
    auto committed = copy_files_and_commit_folder_change(context);
    if (!committed) {
        // The old settings are written back only if the commit had begun to write the new ones;
        // before that, the file still holds the old state.
        if (context.settings_write_began) {
            if (auto restored = write_folder_change_settings(app_data, plan->old); !restored) return fail(restored.error());
        }
        // Each undo step returns at once on failure, and the journal is removed only after all of
        // them worked, so a half-done rollback still has its journal for the next recovery.
        if (auto rolled = roll_back_folder_change_copies(journal); !rolled) return fail(rolled.error());
        // The journal cannot lead the rollback to a staging folder it does not name, so that case
        // is cleaned up separately.
        if (move_managed && !journal.temporary_directory) remove_unrecorded_empty_staging_folder(*destination, journal);
        if (auto removed = fs::remove_file(journal_path(app_data)); !removed)
            return fail(describe_folder_change_io_error(removed.error()));
        // Once the undo is complete, the caller gets the reason the commit failed. A failure of
        // the undo itself is reported in its place.
        return fail(committed.error());
    }

    FolderChangeResult result;
    if (move_managed) {
        auto finished = finish_folder_move(app_data, journal, &memo);
        if (!finished) return fail(finished.error());
        result = std::move(*finished);
    } else {
        // Without files to move, removing the journal is the last step of the change. If that
        // fails, the new settings are already written and the journal stays for a later recovery.
        if (auto removed = fs::remove_file(journal_path(app_data)); !removed)
            return fail(describe_folder_change_io_error(removed.error()));
        result.profiles = journal.new_state.profiles;
        // Nothing was moved, so the recorded files count as left behind too: 12 recorded and 3
        // other files give 15.
        result.retained_source_files = plan->summary.file_count + plan->summary.retained_file_count;
        result.source_retained = result.retained_source_files != 0;
        result.warnings = {
            "Existing plugins were left in the previous folder. Use Switch back from Previous locations to make it the "
            "connected folder for this format again."};
    }
    delete_plan_file(app_data, plan_id);
    return result;
}

// Uses the rights of the current process and names no reviewed plan, so the saved plan is taken as
// it is loaded.
Result<FolderChangeResult> apply_folder_change_plan(const fs::Path& app_data, std::string_view plan_id,
                                                    std::string_view mode, bool confirmed) {
    return apply_folder_change_plan(app_data, plan_id, mode, confirmed, current_folder_change_rights());
}

Result<std::vector<std::string>> read_folder_change_plan_folders(const fs::Path& app_data, std::string_view plan_id,
                                                                 const std::optional<ReviewedPlan>& reviewed) {
    // The path itself is not used; building it rejects a bad plan id before the journal is read.
    if (auto path = saved_folder_change_plan_path(app_data, plan_id); !path) return fail(path.error());
    auto bytes = read_folder_change_metadata(journal_path(app_data));
    // With a reviewed plan an unreadable journal is an error, since what it holds cannot be
    // compared. Without one, the lookup goes on to the saved plan file.
    if (reviewed && !bytes) return fail(bytes.error());
    // The outer test is for a successful read, the inner one for a journal being there at all.
    if (bytes && *bytes) {
        auto journal = parse_folder_change_journal(**bytes);
        if (reviewed) {
            // The apply would recover this journal first; one that is not the named plan stops here.
            if (!journal) return fail(describe_folder_change_json_error(journal.error()));
            if (!is_reviewed_plan(journal->plan, *reviewed)) return fail(std::string(kForeignJournal));
        }
        // Reached with another plan's journal only if no reviewed plan was given; the answer then
        // comes from the plan file below.
        if (journal && journal->plan.summary.plan_id == plan_id)
            return std::vector<std::string>{journal->plan.summary.source_path, journal->plan.summary.destination_path};
    }
    auto plan = load_saved_folder_change_plan(app_data, plan_id);
    if (!plan) return fail(plan.error());
    if (reviewed && !is_reviewed_plan(*plan, *reviewed)) return fail(std::string(kPlanChangedAfterPreview));
    return std::vector<std::string>{plan->summary.source_path, plan->summary.destination_path};
}

}  // namespace kb::folder_change
