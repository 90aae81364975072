/*
 * Turns one request into changes on disk and a result for the application. The request's age and
 * form are checked first, then the mutation lock is taken and held while either a removal or the
 * list of installs runs. Installs go target by target, from path checks through copying, history
 * and receipt to verification, and stop at the first failure. A folder change compares the journal
 * in app data with the helper's own record to decide whether an interrupted move may go on.
 * Failures end up as text in the outcome.
 */
#include "elevated_helper/request_execution.hpp"

#include <string_view>

#include "elevated_helper/helper_protocol.hpp"
#include "elevated_helper/helper_records.hpp"
#include "model/protected_locations.hpp"
#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "model/errors.hpp"
#include "platform/folder_handle.hpp"
#include "platform/system_folders.hpp"
#include "platform/system.hpp"
#include "release_install/release_identity.hpp"
#include "release_install/source_receipts.hpp"
#include "transaction/install_execution.hpp"
#include "transaction/install_history.hpp"
#include "transaction/installation_plan.hpp"
#include "transaction/mutation_lock.hpp"
#include "transaction/path_guards.hpp"
#include "transaction/white_space.hpp"
#include "uninstall/managed_removal.hpp"
#include "uninstall/undo_installation.hpp"
#include "verification/installation_verification.hpp"

namespace kb {

namespace {

// The length is an upper limit, not an exact one. With 120, "a" and "my-plugin-2" pass, while "",
// "-a" and "My-plugin" fail: the first character must be a lowercase letter or digit, and hyphens
// may follow.
bool is_id_of_length(std::string_view text, std::size_t longest) {
    if (text.empty() || text.size() > longest) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(text.front())) return false;
    for (char c : text)
        if (!alnum(c) && c != '-') return false;
    return true;
}

// Uppercase digits are refused because digests are later compared as text, where two spellings of
// one digest would differ.
bool is_sha256_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Takes the same 64 hex digits as a digest but in either case.
bool is_transaction_id(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

Status check_request_is_current(const ElevatedHelperRequest& request) {
    if (request.schemaVersion != 1 || !is_helper_id(request.sessionId) || !is_helper_id(request.requestId))
        return fail("Elevated install request is invalid.");
    auto now = sys::unix_time_seconds();
    if (!now) return fail(now.error());
    // A creation time later than the clock gives age 0, since the unsigned subtraction would
    // otherwise wrap to a huge age. With the clock at 1000, a request made at 400 has age 600 and
    // runs; one made at 399 has age 601 and is refused.
    const std::uint64_t age = *now > request.createdAt ? *now - request.createdAt : 0;
    if (age > kHelperRequestMaxAgeSeconds) return fail("Elevated install request expired.");
    return {};
}

// The user who asked: the owner of the app-data folder whose requests folder carried the
// authenticated request.
Result<fs::Owner> requesting_user(const fs::Path& app_data) {
    auto folder = fs::open_folder(app_data);
    if (!folder) return fail("Private staging is unavailable: " + io_error_to_text(folder.error()));
    // The owner is read from the folder that was opened, not by looking the path up again, so the
    // answer belongs to that very folder.
    auto owner = fs::owner_of(*folder);
    if (!owner) return fail("Private staging is unavailable: " + io_error_to_text(owner.error()));
    return *owner;
}

// Picks the action by the kind of removal. A plain uninstall is always refused here; only folder
// changes and undoing a recorded installation do any work. The caller must already hold the
// mutation lock.
Status run_removal(const HelperRemoval& removal, const fs::Path& app_data, const std::vector<fs::Path>& roots) {
    if (std::holds_alternative<UninstallRemoval>(removal))
        return fail("Scanned third-party plugins cannot be deleted directly. Use a managed installation with a "
                    "verified restore package.");
    if (const auto* folder_change = std::get_if<FolderChangeRemoval>(&removal)) {
        auto asker = requesting_user(app_data);
        if (!asker) return fail(asker.error());
        return apply_elevated_folder_change(app_data, *folder_change, roots, *asker);
    }
    // Undo is what remains after the two tests above. A further kind of removal needs its own
    // branch before this line, or std::get throws.
    const auto& undo = std::get<UndoRemoval>(removal);
    if (!is_transaction_id(undo.transactionId)) return fail("The installation record ID is invalid.");
    // The managed-removal check has to pass for this transaction and restore digest before the
    // undo touches anything.
    if (auto allowed = check_managed_removal(app_data, undo.transactionId, undo.restoreSha256); !allowed)
        return allowed;
    auto undone = undo_recorded_installation(app_data, undo.transactionId, true, roots);
    if (!undone) return fail(undone.error());
    return {};
}

// One target from its checks to its verification; the item once all of it is done. Staged
// files are read only when they belong to `asker`, the user who asked.
Result<HelperInstallResultItem> install_target(const HelperInstallOperation& operation, const HelperInstallTarget& target,
                                               const fs::Path& app_data, const fs::Path& staging,
                                               const std::vector<fs::Path>& roots, const fs::Owner& asker) {
    auto source_root = fs::path_from_utf8(target.sourceRoot);
    if (!source_root) return fail("Could not locate private staging: " + io_error_to_text(source_root.error()));
    // Links and ".." are resolved before the comparison with staging, which the caller has
    // resolved too. A source such as extracted/../other would otherwise appear to start with the
    // staging path while lying outside it.
    auto source = fs::canonical(*source_root);
    if (!source) return fail("Could not locate private staging: " + io_error_to_text(source.error()));
    if (!starts_with_components(*source, staging)) return fail("Elevated helper source is outside private staging.");
    auto destination_root = fs::path_from_utf8(target.destinationRoot);
    if (!destination_root)
        return fail("Could not resolve the plugin location: " + io_error_to_text(destination_root.error()));
    auto destination = resolve_plugin_location(*destination_root);
    if (!destination) return fail(destination.error());
    // Tested on the resolved location, not on the text of the request, and the plan below is built
    // from that same resolved location.
    if (!location_within_any_root(*destination, roots))
        return fail("Elevated helper destination is outside protected plugin folders.");
    // A root holds programs' folders; it is never one itself, and no root makes a system folder
    // a plug-in folder.
    bool is_root = false;
    // The arguments are the other way round from the test above: this asks whether a root lies
    // within the destination. With the roots /p and /p/q/r, the destinations /p and /p/q are both
    // refused, while /p/x is accepted.
    for (const auto& root : roots) is_root = is_root || location_within_root(root, *destination);
    if (is_root || system_folders::is_operating_system_folder(*destination))
        return fail("Choose a plugin folder, not a Windows or Program Files system directory.");

    auto plan = build_installation_plan(*source, *destination, target.relativeFiles);
    if (!plan) return fail(plan.error());
    const std::optional<std::string> plugin_id = operation.pluginId;
    auto identity = begin_release_identity(app_data, *plan, plugin_id, asker);
    if (!identity) return fail(identity.error());
    InstallOptions options{asker, {}};
    // The lambda refers to identity and asker, which live until this function returns, so the
    // callback must not be kept beyond the execution. It is set only when the identity still has
    // unhashed work; the digest is read afterwards, for the receipt.
    if (identity->unhashed) options.alongside = [&] { return finish_release_identity(*identity, asker); };
    auto execution = execute_installation_plan(*source, *plan, operation.conflictPolicy, true, options);
    if (!execution) return fail(execution.error());
    // From here on the files are in place, and nothing in this function rolls them back. The
    // history entry comes first, so an installation whose receipt or verification then fails is
    // still on record. The receipt is tied to it by the same transaction id.
    if (auto recorded = append_installation_record(app_data, *plan, *execution, operation.conflictPolicy, plugin_id,
                                                   operation.pluginName);
        !recorded)
        return fail(recorded.error());
    if (auto receipt = record_source_receipt(app_data, execution->transaction_id, plugin_id, identity->digest); !receipt)
        return fail(receipt.error());
    auto verification = verify_installed_files(*plan, asker);
    if (!verification) return fail(verification.error());
    // The execution is moved out only here, after the last use of its transaction id.
    return HelperInstallResultItem{operation.operationId, operation.pluginId, target.format, std::move(*execution),
                                   std::move(*verification)};
}

// Writes into the caller's outcome instead of returning its own, so finished items survive a later
// failure. With two operations of two targets and one target, a failure in the third install
// leaves two items and an error.
void run_installs(const std::vector<HelperInstallOperation>& operations, const fs::Path& app_data,
                  const std::vector<fs::Path>& roots, ElevatedExecution& outcome) {
    // An empty list is refused as well, which covers a request that carries neither a removal nor
    // any operation.
    if (operations.empty() || operations.size() > 100) {
        outcome.error = "Elevated install operation count is invalid.";
        return;
    }
    // Resolved once for the whole request. It must exist by now, and the sources are compared with
    // this resolved form.
    auto staging = fs::canonical(app_data / "staging" / "extracted");
    if (!staging) {
        outcome.error = "Private staging is unavailable: " + io_error_to_text(staging.error());
        return;
    }
    auto asker = requesting_user(app_data);
    if (!asker) {
        outcome.error = asker.error();
        return;
    }
    // Every operation passes its limits before the first file is copied, so a bad one further
    // down the list cannot leave the earlier ones installed behind a failed result.
    for (const auto& operation : operations) {
        if (auto valid = validate_helper_install_operation(operation); !valid) {
            outcome.error = valid.error();
            return;
        }
    }
    for (const auto& operation : operations) {
        for (const auto& target : operation.targets) {
            auto item = install_target(operation, target, app_data, *staging, roots, *asker);
            if (!item) {
                outcome.error = item.error();
                return;
            }
            outcome.items.push_back(std::move(*item));
        }
    }
}

// A folder of a change the helper applies: within a protected root, or the asking user's own.
Status check_protected_or_owned(const std::string& folder_text, const std::vector<fs::Path>& roots, const fs::Owner& asker) {
    auto given = fs::path_from_utf8(folder_text);
    if (!given) return fail("Could not resolve the plugin location: " + io_error_to_text(given.error()));
    auto location = resolve_plugin_location(*given);
    if (!location) return fail(location.error());
    // A folder inside a protected root is accepted whoever owns it; ownership is asked only of
    // folders elsewhere.
    if (location_within_any_root(*location, roots)) return {};
    auto folder = fs::open_folder(*location);
    // A folder that cannot be opened, or whose owner cannot be read, gets the same refusal as
    // another user's folder: ownership has to be shown, not assumed.
    if (!folder) return fail(std::string(kFolderOfAnotherUser));
    auto owner = fs::owner_of(*folder);
    if (!owner || !(*owner == asker)) return fail(std::string(kFolderOfAnotherUser));
    return {};
}

}  // namespace

// Called on both sides: by the submission before any prompt, and again by the helper before it
// copies anything. A changed limit therefore applies to both. Sizes are in bytes and the upper
// limits are inclusive.
Status validate_helper_install_operation(const HelperInstallOperation& operation) {
    if (!is_id_of_length(operation.operationId, 160)) return fail("Elevated install operation ID is invalid.");
    if (!is_id_of_length(operation.pluginId, 120)) return fail("Elevated install catalog ID is invalid.");
    // White space is trimmed only to decide whether the name is empty; the limit of 200 counts the
    // name as it was given.
    if (trim_white_space(operation.pluginName).empty() || operation.pluginName.size() > 200)
        return fail("Elevated install plugin name is invalid.");
    if (operation.conflictPolicy != "skip" && operation.conflictPolicy != "backup")
        return fail("Elevated install conflict policy is invalid.");
    if (operation.targets.empty() || operation.targets.size() > 3) return fail("Elevated install target count is invalid.");
    for (const auto& target : operation.targets) {
        if (target.format != "VST2" && target.format != "VST3" && target.format != "CLAP")
            return fail("Elevated install format is invalid.");
        if (target.relativeFiles.empty() || target.relativeFiles.size() > 20000)
            return fail("Elevated install file count is invalid.");
    }
    return {};
}

Status apply_elevated_folder_change(const fs::Path& app_data, const FolderChangeRemoval& removal,
                                    const std::vector<fs::Path>& protected_roots, const fs::Owner& asker) {
    // The digest is optional in the request type but required here, because the plan is read by id
    // and digest together.
    if (!removal.planSha256 || !is_sha256_text(*removal.planSha256))
        return fail("The folder change request does not name the plan that was previewed. Preview the folder change again.");
    const folder_change::ReviewedPlan reviewed{removal.planId, *removal.planSha256};
    const std::string& plan_id = removal.planId;
    auto folders = folder_change::read_folder_change_plan_folders(app_data, plan_id, reviewed);
    if (!folders) return fail(folders.error());
    auto touches_protected = any_path_in_protected_roots(*folders, protected_roots);
    if (!touches_protected) return fail(touches_protected.error());
    // Elevation is refused when neither folder lies in a protected root, even if both belong to
    // the asking user.
    if (!*touches_protected) return fail("Folder changes without a protected plugin location must run without elevation.");
    // Both folders must pass before the record is written or the move begins, so a refusal here
    // leaves everything as it was.
    for (const auto& folder : *folders)
        if (auto allowed = check_protected_or_owned(folder, protected_roots, asker); !allowed) return allowed;

    // Relies on the order of the folders, source first and then destination. The comparison below
    // covers all four fields, so a change in that order would stop older records from matching.
    const HelperFolderChangeRecord named{plan_id, *removal.planSha256, (*folders)[0], (*folders)[1]};
    auto journal = folder_change::read_folder_change_metadata(folder_change::journal_path(app_data));
    if (!journal) return fail(journal.error());
    // Read before anything is written, as the answer must describe the earlier run and not this
    // one.
    auto record = read_helper_folder_change_record(asker, app_data);
    if (!record) return fail(record.error());
    // An interrupted move in app data is continued only when this helper's record says it started
    // it; anything else there is at most rolled back. A new move is recorded before it begins.
    const bool interrupted = journal->has_value();
    const bool started_here = *record && **record == named;
    // Writing the record for an interrupted move would make a journal of unknown origin look like
    // the helper's own on the next run, so it is written only when there is no journal. If a run
    // ends between this write and the journal, the next one finds no journal and simply replaces
    // the record.
    if (!interrupted) {
        if (auto recorded = write_helper_folder_change_record(asker, app_data, named); !recorded) return recorded;
    }
    // The second right says whether the move may go forward. No journal gives true; a journal with
    // a matching record gives true; a journal with no record, or with one that differs in any
    // field, gives false.
    auto applied = folder_change::apply_folder_change_plan(
        app_data, plan_id, "move-managed", true, folder_change::FolderChangeRights{true, !interrupted || started_here},
        reviewed);
    // The record goes with the journal: a move stopped half way keeps both for its finish.
    auto left = folder_change::read_folder_change_metadata(folder_change::journal_path(app_data));
    // The record is removed only when the journal was read and found absent. If the journal cannot
    // be read, the record stays, because a move may still need it to be continued.
    if (left && !left->has_value()) {
        // A failed removal is reported only after a successful move; otherwise the move's own
        // error is the one returned below.
        if (auto removed = remove_helper_folder_change_record(asker, app_data); !removed && applied) return removed;
    }
    if (!applied) return fail(applied.error());
    return {};
}

ElevatedExecution execute_elevated_request(const ElevatedHelperRequest& request, const fs::Path& app_data,
                                           const std::vector<fs::Path>& roots,
                                           const std::optional<fs::FileOwner>& app_data_owner) {
    ElevatedExecution outcome;
    if (auto current = check_request_is_current(request); !current) {
        outcome.error = current.error();
        return outcome;
    }
    // Without roots no destination could count as protected, so the request ends before the lock
    // is taken.
    if (roots.empty()) {
        outcome.error = "Windows protected plugin roots are unavailable.";
        return outcome;
    }
    // Held by this local until the function returns, so it covers the work and the change of
    // ownership after it.
    auto lock = acquire_plugin_mutation_lock(app_data);
    if (!lock) {
        outcome.error = lock.error();
        return outcome;
    }
    if (request.removal) {
        // A mixed request is refused whole: neither its removal nor its installs run.
        if (!request.operations.empty()) outcome.error = "A removal request cannot include installations.";
        else if (auto done = run_removal(*request.removal, app_data, roots); !done) outcome.error = done.error();
    } else {
        run_installs(request.operations, app_data, roots, outcome);
    }
    // Still under the lock: the application's next look finds files it owns.
    if (app_data_owner) fs::give_tree_to_owner(app_data, *app_data_owner);
    return outcome;
}

}  // namespace kb
