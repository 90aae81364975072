/*
 * Works out what moving a plugin folder would involve and returns it as a plan, with the obstacles
 * listed as blockers. The install history is walked in order to pick the records that may move,
 * their files and restore packages are checked in parallel, and the answers are gathered in record
 * order again. The resulting files are then compared with the source listing and the new folder. A
 * returned failure means that there is no plan at all, while a blocker only rules out the move and
 * leaves the plan usable for future installs. Building changes no plugin files; the functions at
 * the end add the lock, the recovery and the saving.
 */
#include "folder_change/folder_change_preview.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "folder_change/folder_change_lock.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_paths.hpp"
#include "platform/name_rules.hpp"
#include "platform/parallel_work.hpp"
#include "folder_change/saved_plans.hpp"
#include "package_backups/package_backup_store.hpp"
#include "platform/system.hpp"
#include "uninstall/managed_removal.hpp"

namespace kb::folder_change {

namespace {

// Counts a space and the control characters from tab to carriage return. An empty text is blank
// too, because no character fails the test.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Changes only A to Z, independent of the locale, and leaves the bytes of longer UTF-8 characters
// as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Tells whether the restore package named by this pin would allow the record's files to be
// removed. The reason for a refusal is dropped, as the caller just tries the next pin.
bool keep_if_removal_authorized(const fs::Path& app_data, const InstallationRecord& record, const std::string& pin,
                                HashMemo* memo) {
    return check_managed_removal(app_data, record.transaction_id, pin, memo).has_value();
}

bool exists_following_links(const fs::Path& path) { return fs::status(path).has_value(); }

}  // namespace

Result<SavedPlan> build_folder_change_preview(const fs::Path& app_data, std::string_view profile_id,
                                              std::string_view new_path, HashMemo* memo) {
    auto settings = load_folder_change_settings(app_data);
    if (!settings) return fail(settings.error());
    auto profile = std::find_if(settings->profiles.begin(), settings->profiles.end(),
                                [&](const DestinationProfile& p) { return p.id == profile_id; });
    if (profile == settings->profiles.end()) return fail("The saved folder is no longer available.");
    auto new_folder = validate_plugin_folder_text(new_path, app_data);
    if (!new_folder) return fail(new_folder.error());

    std::vector<std::string> blockers;
    std::vector<std::string> warnings{
        "Close your DAW before moving plugins, then add the new folder in its plugin settings and rescan."};
    auto stored = recorded_folder_path(profile->path);
    fs::Path stored_path = stored.value_or(fs::Path());
    // The stored path stays in use when it cannot be validated, so that the plan still has a
    // source to show; the blocker added below then rules out the move.
    fs::Path old_folder = stored_path;
    if (!stored) {
        blockers.push_back(stored.error());
    } else if (auto checked = validate_plugin_folder_choice(stored_path, app_data)) {
        old_folder = *checked;
    } else {
        blockers.push_back(checked.error());
    }
    // An outright failure and not a blocker: with the same folder there is nothing to change for
    // future installs either.
    if (folder_path_key(old_folder) == folder_path_key(*new_folder))
        return fail("Choose a different folder; this is already the saved location.");
    // Tested in both directions, since either folder may lie inside the other.
    if (relative_path_within(old_folder, *new_folder) || relative_path_within(*new_folder, old_folder))
        blockers.push_back(
            "These folders overlap, so existing plugins cannot be moved safely between them. You can still use the new "
            "folder for future installs without moving files.");

    std::vector<std::string> source_listing;
    // With a blocker already known, neither the listing nor the records are read, which spares the
    // costly hashing for a move that cannot happen.
    if (blockers.empty()) {
        if (auto listed = list_folder_files(old_folder)) {
            source_listing = std::move(*listed);
        } else {
            blockers.push_back(listed.error());
        }
    }

    std::set<std::string> claimed;
    std::map<std::string, FolderChangePlugin> plugins;
    std::set<std::string> needs_backup;
    std::map<std::string, std::string> receipt_pins;
    std::vector<std::string> transactions;
    std::map<std::string, MoveFile> files;
    if (blockers.empty()) {
        // First the records in order, with the checks that decide which of them may move; then
        // the restore-package checks of those and the hashing of their files, each side by side
        // (both read every byte); then their answers in record order again.
        struct Candidate {
            const InstallationRecord* record;
            std::string shown_name;
            fs::Path offset;
        };
        std::vector<Candidate> candidates;
        // Kept and not returned at once, because records before the failing one may have failures
        // of their own that are found only later. They are reported first, as if each record had
        // been handled completely in turn.
        std::optional<std::string> stopped;  // a failure that ends the record walk where it happened
        for (const InstallationRecord& record : settings->history) {
            // Only completed installs with a plugin id and at least one copied file can move; the
            // others are passed over without a blocker.
            if (record.status != "completed" || !record.plugin_id || is_blank(*record.plugin_id) || record.copied.empty())
                continue;
            auto recorded_root = recorded_folder_path(record.destination_root);
            if (!recorded_root) {
                stopped = recorded_root.error();
                break;
            }
            const fs::Path& root = *recorded_root;
            // The record may have been written with the folder's stored spelling or its resolved
            // one, so either match is enough.
            if (!relative_path_within(stored_path, root) && !relative_path_within(old_folder, root)) continue;
            std::vector<std::string> keys;
            for (const std::string& copied : record.copied) {
                auto normalized = normalize_record_relative_path(copied);
                if (!normalized) {
                    stopped = normalized.error();
                    break;
                }
                keys.push_back(folder_path_key(join_relative(root, *normalized)));
            }
            if (stopped) break;
            // A file belongs to the first record in the history that names it, and a record
            // sharing any file is left out whole. Its other files are claimed all the same: if A
            // has x, B has x and y, and C has y, then only A remains.
            bool shared = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return claimed.contains(k); });
            claimed.insert(keys.begin(), keys.end());
            if (shared) continue;

            // Done on the path as it was recorded, because the canonical path below has its links
            // already resolved and would have nothing left to check.
            if (auto checked = check_folder_path_components(root); !checked) {
                stopped = checked.error();
                break;
            }
            auto canonical_root = fs::canonical(root);
            if (!canonical_root) {
                stopped = describe_folder_change_io_error(canonical_root.error());
                break;
            }
            // Measured again on the resolved root, since the match above went by the recorded
            // text. The offset is empty when the root is the old folder itself, and that still
            // counts as inside.
            auto offset = relative_path_within(old_folder, *canonical_root);
            if (!offset) continue;

            const std::string& plugin_id = *record.plugin_id;
            std::string shown_name = record.plugin_name ? *record.plugin_name : "A recorded plugin";
            // Entered before the remaining checks, so a plugin that is blocked still shows up in
            // the summary, with zero files. Later records of the same plugin keep the first name.
            plugins.try_emplace(plugin_id, FolderChangePlugin{plugin_id, record.plugin_name.value_or("Recorded plugin"), 0});
            // Blocks the move but not the walk, so the user sees the obstacles of later plugins in
            // the same preview.
            if (!record.backed_up.empty()) {
                blockers.push_back(shown_name +
                                   " has replacement backups in the original folder. Keep that folder or restore those "
                                   "replacements before moving it.");
                continue;
            }
            candidates.push_back(Candidate{&record, std::move(shown_name), std::move(*offset)});
        }

        // The files of every candidate are hashed first, over all cores and a file at a time,
        // which balances far better than whole records; the restore-package checks then find
        // the installed files' hashes in the run's memo and only read their packages. A record
        // whose check fails had its files read for nothing, which costs time, not correctness.
        HashMemo own_memo;
        // The caller's memo is used if there is one, so that its later checks profit from these
        // hashes; otherwise one lives just for this build.
        HashMemo* run_memo = memo ? memo : &own_memo;
        struct FileToHash {
            std::string plugin_id;
            Result<std::string> relative;
            Result<FileFingerprint> fingerprint;
        };
        std::vector<std::vector<FileToHash>> candidate_files(candidates.size());
        std::vector<FileToHash*> to_hash;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const InstallationRecord& record = *candidates[i].record;
            const fs::Path& offset = candidates[i].offset;
            for (const std::string& copied : record.copied) {
                auto normalized = normalize_record_relative_path(copied);
                if (normalized) {
                    // Puts the offset in front so that the path is relative to the old folder:
                    // with the root in Synths and a copied file Pad.vst3, the result is
                    // Synths/Pad.vst3. Separators become slashes, which the splitting into
                    // components below relies on.
                    std::string relative = offset.empty() ? *normalized : fs::path_text(join_relative(offset, *normalized));
                    std::replace(relative.begin(), relative.end(), '\\', '/');
                    normalized = std::move(relative);
                }
                // A name that cannot be normalized is kept with its error, which is reported only
                // if the record turns out to be able to move.
                candidate_files[i].push_back(FileToHash{*record.plugin_id, std::move(normalized), FileFingerprint{}});
            }
            // The pointers are taken once this record's list is complete, because adding to it
            // could move its elements. The outer vector was given its full size beforehand for the
            // same reason.
            for (FileToHash& file : candidate_files[i])
                if (file.relative) to_hash.push_back(&file);
        }
        for_each_in_parallel(
            to_hash.size(),
            [&](std::size_t i) {
                // Each task writes to its own entry, so the entries need no lock. A failed hash is
                // stored there and turned into a blocker later.
                to_hash[i]->fingerprint = hash_folder_change_file(join_relative(old_folder, *to_hash[i]->relative), run_memo);
            },
            kEveryCore);

        // Three outcomes for each candidate: a failure that ends the preview, an empty value if no
        // restore package fits, or the pin of the first package that does.
        std::vector<Result<std::optional<std::string>>> accepted(candidates.size());
        for_each_in_parallel(
            candidates.size(),
            [&](std::size_t i) {
                const InstallationRecord& record = *candidates[i].record;
                auto pins = list_package_backup_pins(app_data, {*record.plugin_id});
                if (!pins) {
                    accepted[i] = fail(pins.error());
                    return;
                }
                accepted[i] = std::optional<std::string>();
                // The pins are tried in the order listed and the search ends at the first match,
                // so packages after it are not read for this record.
                if (auto found = pins->find(*record.plugin_id); found != pins->end()) {
                    for (const std::string& pin : found->second) {
                        if (keep_if_removal_authorized(app_data, record, pin, run_memo)) {
                            accepted[i] = pin;
                            break;
                        }
                    }
                }
            },
            kEveryCore);

        std::vector<FileToHash> moving;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // Taken in record order, so the error reported does not depend on which check finished
            // first.
            if (!accepted[i]) return fail(accepted[i].error());
            const InstallationRecord& record = *candidates[i].record;
            if (!*accepted[i]) {
                needs_backup.insert(*record.plugin_id);
                blockers.push_back(candidates[i].shown_name +
                                   " needs a verified restore package matching every recorded file before it can move. "
                                   "Save its current reviewed local backup and preview again. Modified or externally "
                                   "replaced files stay untouched.");
                continue;
            }
            // The pin is stored with the transaction it was proved for; the apply compares these
            // pairs with those of a fresh preview.
            receipt_pins[record.transaction_id] = **accepted[i];
            transactions.push_back(record.transaction_id);
            for (FileToHash& file : candidate_files[i]) {
                if (!file.relative) return fail(file.relative.error());
                moving.push_back(std::move(file));
            }
        }
        // The records before the one that stopped the walk have now had their say, so its failure
        // is next in order.
        if (stopped) return fail(*stopped);

        for (FileToHash& item : moving) {
            // A file that cannot be hashed blocks the move but leaves the plan usable for future
            // installs.
            if (!item.fingerprint) {
                blockers.push_back(item.fingerprint.error());
                continue;
            }
            const std::string& relative = *item.relative;
            // A path already in the map is not counted again, so a record that lists one file
            // twice adds one to its plugin's count.
            if (!files.contains(relative)) ++plugins[item.plugin_id].file_count;
            files[relative] = MoveFile{relative, item.fingerprint->size, item.fingerprint->sha256};
        }
    }

    // Listed and recorded names are matched as the file system matches them: a record may
    // spell a folder in another letter case than the disk does.
    std::set<std::string> file_keys;
    for (const auto& [relative, file] : files) file_keys.insert(fs::name_key(relative));
    std::vector<std::string> listing_keys;
    listing_keys.reserve(source_listing.size());
    for (const std::string& listed : source_listing) listing_keys.push_back(fs::name_key(listed));
    std::uint64_t retained = 0;
    // What was listed but not recorded stays behind: with 10 listed files of which 8 are recorded,
    // 2 are retained.
    for (const std::string& key : listing_keys)
        if (!file_keys.contains(key)) ++retained;

    for (const auto& [relative, file] : files) {
        std::vector<std::string> components;
        // Splits at the slashes. For "a/b" the parts start at 0 and 2, and the next start, 4, lies
        // beyond the length of 3 and ends the loop.
        for (std::size_t start = 0; start <= relative.size();) {
            std::size_t end = relative.find('/', start);
            if (end == std::string::npos) end = relative.size();
            components.push_back(relative.substr(start, end - start));
            start = end + 1;
        }
        for (std::size_t i = 0; i < components.size(); ++i) {
            std::string lower = ascii_lower(components[i]);
            // The first component ending in .vst3, in any letter case, is the bundle, whether it
            // is a folder or a single file. For Synths/Pad.VST3/Contents/x that is
            // Synths/Pad.VST3; anything nested deeper belongs to it, so the search stops there.
            if (lower.size() < 5 || !lower.ends_with(".vst3")) continue;
            std::string bundle = components[0];
            for (std::size_t j = 1; j <= i; ++j) bundle += "/" + components[j];
            auto normalized_bundle = normalize_record_relative_path(bundle);
            if (!normalized_bundle) return fail(normalized_bundle.error());
            if (exists_following_links(join_relative(*new_folder, *normalized_bundle)))
                blockers.push_back("The new folder already contains the bundle " + bundle +
                                   ". Existing bundles are never merged or overwritten.");
            // The slash at the end keeps a neighbour such as Pad.vst3-old from being taken for a
            // part of Pad.vst3.
            const std::string bundle_key = fs::name_key(bundle + "/");
            for (const std::string& listed : listing_keys) {
                // One unrecorded file is enough to block, because moving only the recorded ones
                // would split the bundle between two folders.
                if (listed.starts_with(bundle_key) && !file_keys.contains(listed)) {
                    blockers.push_back("The bundle " + bundle + " contains unrecorded files. It must stay intact in the original folder.");
                    break;
                }
            }
            break;
        }
        auto normalized = normalize_record_relative_path(relative);
        if (!normalized) return fail(normalized.error());
        fs::Path target = join_relative(*new_folder, *normalized);
        if (auto checked = check_folder_path_components(target); !checked) return fail(checked.error());
        // Tested for each file as well, since a file outside a bundle has no bundle check to
        // protect what is already in the new folder.
        if (exists_following_links(target))
            blockers.push_back("The new folder already contains " + relative + ". No existing files will be overwritten.");
    }
    if (files.empty()) blockers.push_back("No eligible files from completed Kestrelbloom installations were found in this folder.");
    if (retained > 0)
        warnings.push_back(std::to_string(retained) +
                           " untracked or excluded file(s) stay in the original folder. The old folder stays saved as a "
                           "disconnected location. Your DAW may still need its old path for those external files.");
    warnings.push_back("Changing the folder for future installs does not move or delete any existing files.");
    // The files of one bundle each repeat its blockers, so sorting and removing equal neighbours
    // leaves one of each. Sorting also gives up the order in which they were found.
    std::sort(blockers.begin(), blockers.end());
    blockers.erase(std::unique(blockers.begin(), blockers.end()), blockers.end());

    SavedPlan plan;
    FolderChangePlan& summary = plan.summary;
    summary.plan_id = sys::random_hex(16);
    summary.profile_id = std::string(profile_id);
    summary.source_path = fs::path_text(old_folder);
    summary.destination_path = fs::path_text(*new_folder);
    summary.format = profile->format;
    for (auto& [id, plugin] : plugins) summary.plugins.push_back(plugin);
    summary.needs_backup_plugins.assign(needs_backup.begin(), needs_backup.end());
    summary.file_count = files.size();
    // The map yields the files sorted by relative path, so two previews of the same state list
    // them in the same order, which the apply's comparison by position needs.
    for (const auto& [relative, file] : files) {
        summary.total_bytes += file.size;
        plan.files.push_back(file);
    }
    summary.retained_file_count = retained;
    // Has to be worked out before the blockers are moved into the summary on the next line.
    summary.can_move = summary.file_count > 0 && blockers.empty();
    summary.blockers = std::move(blockers);
    summary.warnings = std::move(warnings);
    auto now = folder_change_clock();
    if (!now) return fail(now.error());
    plan.created_at = *now;
    // Moved only now, because the profile found at the start points into these settings and was
    // read for its format above. The apply later compares this state with the settings on disk and
    // restores it on a rollback.
    plan.old = std::move(*settings);
    plan.transactions = std::move(transactions);
    plan.source_files = std::move(source_listing);
    plan.receipt_pins = std::move(receipt_pins);
    return plan;
}

// Holds the lock from the recovery to the saved file, so no other change in this process can come
// between what was looked at and what was saved. The recovery goes first, as a preview of a
// half-finished change would describe a passing state. The digest is taken from the same plan that
// was written, so that a later step can tell whether the saved one still matches.
Result<PreviewedFolderChange> preview_and_save_reviewed_folder_change(const fs::Path& app_data, std::string_view profile_id,
                                                                      std::string_view new_path, FolderChangeRights rights) {
    auto hold = acquire_folder_change_lock();
    if (!hold) return fail(hold.error());
    if (auto recovered = recover_folder_change_journal(app_data, rights); !recovered) return fail(recovered.error());
    auto plan = build_folder_change_preview(app_data, profile_id, new_path);
    if (!plan) return fail(plan.error());
    if (auto written = write_saved_folder_change_plan(app_data, *plan); !written) return fail(written.error());
    return PreviewedFolderChange{plan->summary, saved_plan_digest(*plan)};
}

// For callers that need only the summary; the plan is saved in the same way and just the digest is
// dropped.
Result<FolderChangePlan> preview_and_save_folder_change(const fs::Path& app_data, std::string_view profile_id,
                                                        std::string_view new_path, FolderChangeRights rights) {
    auto previewed = preview_and_save_reviewed_folder_change(app_data, profile_id, new_path, rights);
    if (!previewed) return fail(previewed.error());
    return std::move(previewed->summary);
}

}  // namespace kb::folder_change
