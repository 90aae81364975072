#include "folder_change/folder_move.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <cstddef>
#include <string>
#include <vector>

#include "folder_change/fault_points.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_paths.hpp"

namespace kb::folder_change {

namespace {

constexpr std::string_view kStagingPrefix = ".kestrelbloom-move-";
constexpr std::size_t kFilesPerJournalWrite = 128;

Status injected(std::string_view point) {
    if (auto failure = reach_fault_point(point)) return fail(folder_change_failure(*failure));
    return {};
}

Status write_journal(CommitContext& context) {
    return write_folder_change_journal(journal_path(context.app_data), context.journal);
}

std::vector<std::string> pieces_of(const fs::Path& path) {
    std::vector<std::string> pieces;
    for (const auto& element : path) {
        std::string text = element.string();
        if (!text.empty()) pieces.push_back(std::move(text));
    }
    return pieces;
}

// Copies the original into the new staged file and flushes it; the staged file is removed on failure.
Status copy_into_staging(const fs::Path& original, const fs::Path& staged) {
    auto source = fs::open_read_nofollow(original);
    if (!source) return fail(describe_folder_change_io_error(source.error()));
    auto target = fs::create_new(staged);
    if (!target) return fail(describe_folder_change_io_error(target.error()));
    std::array<std::byte, 65536> buffer;
    IoResult<void> done;
    for (;;) {
        auto count = source->read(buffer);
        if (!count) {
            done = io_fail(count.error());
            break;
        }
        if (*count == 0) break;
        done = target->write_all(std::span<const std::byte>(buffer.data(), *count));
        if (!done) break;
    }
    if (done) done = target->flush();
    target->close();
    if (!done) {
        (void)fs::remove_file(staged);
        return fail(describe_folder_change_io_error(done.error()));
    }
    return {};
}

// Copies one original into staging, flushed and checked against the preview's fingerprint.
Status stage_file(const SavedPlan& plan, const fs::Path& staging, const MoveFile& file) {
    auto relative = normalize_record_relative_path(file.relative);
    if (!relative) return fail(relative.error());
    fs::Path original = join_relative(fs::Path(plan.summary.source_path), *relative);
    fs::Path staged = join_relative(staging, *relative);
    if (auto made = create_parent_folders_within(staging, staged); !made) return made;
    if (auto checked = check_folder_path_components(original); !checked) return checked;
    if (auto checked = check_folder_path_components(staged); !checked) return checked;
    if (auto copied = copy_into_staging(original, staged); !copied) return copied;
    if (auto point = injected("file-staged"); !point) {
        (void)fs::remove_file(staged);
        return point;
    }
    if (!file_matches_move_file(staged, file)) {
        (void)fs::remove_file(staged);
        return fail("A copied file did not match the reviewed folder-change preview.");
    }
    return {};
}

// Stages a group of files, records them as intended, links each into the new folder and
// records them as created. A journal write per group instead of two per file keeps a move of
// thousands of files from rewriting its journal thousands of times; the rollback still finds
// every link in `intended` and proves it by identity.
Status stage_and_link_group(CommitContext& context, const fs::Path& staging, std::span<const MoveFile> group) {
    const SavedPlan& plan = context.journal.plan;
    for (const MoveFile& file : group) {
        if (auto staged = stage_file(plan, staging, file); !staged) return staged;
    }
    // Recorded before the final names' parent folders are made, so a crash right after
    // leaves nothing in the new folder that the rollback does not know about.
    for (const MoveFile& file : group) context.journal.intended.push_back(file.relative);
    if (auto written = write_journal(context); !written) return written;
    if (auto point = injected("intended-recorded"); !point) return point;
    for (const MoveFile& file : group) {
        auto relative = normalize_record_relative_path(file.relative);
        if (!relative) return fail(relative.error());
        fs::Path staged = join_relative(staging, *relative);
        fs::Path final_path = join_relative(context.destination, *relative);
        if (auto made = create_parent_folders_within(context.destination, final_path); !made) return made;
        if (auto linked = fs::hard_link(staged, final_path); !linked)
            return fail(describe_folder_change_io_error(linked.error()));
        if (auto point = injected("file-linked"); !point) return point;
    }
    for (const MoveFile& file : group) context.journal.created.push_back(file.relative);
    if (auto written = write_journal(context); !written) return written;
    return injected("created-recorded");
}

}  // namespace

fs::Path private_staging_folder(const fs::Path& destination, const Journal& journal) {
    return destination / (std::string(kStagingPrefix) + journal.plan.summary.plan_id);
}

void remove_unrecorded_empty_staging_folder(const fs::Path& destination, const Journal& journal) {
    fs::Path staging = private_staging_folder(destination, journal);
    auto info = fs::symlink_status(staging);
    if (info && info->is_directory()) (void)fs::remove_dir(staging);
}

Status copy_files_and_commit_folder_change(CommitContext& context) {
    Journal& journal = context.journal;
    if (context.move_managed) {
        fs::Path staging = private_staging_folder(context.destination, journal);
        remove_unrecorded_empty_staging_folder(context.destination, journal);
        if (auto made = fs::create_dir(staging); !made) return fail(describe_folder_change_io_error(made.error()));
        if (auto point = injected("staging-created"); !point) {
            (void)fs::remove_dir(staging);
            return point;
        }
        journal.temporary_directory = fs::path_text(staging);
        if (auto written = write_journal(context); !written) return written;
        if (auto point = injected("staging-recorded"); !point) return point;
        std::span<const MoveFile> files(journal.plan.files);
        for (std::size_t at = 0; at < files.size(); at += kFilesPerJournalWrite) {
            auto group = files.subspan(at, std::min(kFilesPerJournalWrite, files.size() - at));
            if (auto moved = stage_and_link_group(context, staging, group); !moved) return moved;
        }
    }
    auto current = load_folder_change_settings(context.app_data);
    if (!current) return fail(current.error());
    if (*current != journal.plan.old) return fail("Installation settings changed while copying. Preview again.");
    journal.phase = "metadata";
    if (auto written = write_journal(context); !written) return written;
    if (auto point = injected("metadata-recorded"); !point) return point;
    context.settings_write_began = true;
    if (auto written = write_folder_change_settings(context.app_data, journal.new_state); !written) return written;
    if (auto point = injected("settings-written"); !point) return point;
    journal.phase = "committed";
    return write_journal(context);
}

Status create_parent_folders_within(const fs::Path& root, const fs::Path& target) {
    auto root_pieces = pieces_of(root);
    auto parent_pieces = pieces_of(target.parent_path());
    auto target_pieces = pieces_of(target);
    if (target_pieces.size() <= root_pieces.size() ||
        !std::equal(root_pieces.begin(), root_pieces.end(), target_pieces.begin()))
        return fail(folder_change_failure("prefix not found"));
    fs::Path current = root;
    for (std::size_t i = root_pieces.size(); i < parent_pieces.size(); ++i) {
        current /= parent_pieces[i];
        if (auto checked = check_folder_path_components(current); !checked) return checked;
        auto info = fs::symlink_status(current);
        if (info) {
            if (info->is_directory()) continue;
            return fail("A destination parent is not a folder.");
        }
        if (info.error().kind != IoErrorKind::NotFound) return fail(describe_folder_change_io_error(info.error()));
        if (auto made = fs::create_dir(current); !made) return fail(describe_folder_change_io_error(made.error()));
    }
    return {};
}

Result<FolderChangeResult> finish_folder_move(const fs::Path& app_data, const Journal& journal) {
    const SavedPlan& plan = journal.plan;
    fs::Path old_folder(plan.summary.source_path);
    fs::Path new_folder(plan.summary.destination_path);
    FolderChangeResult result;
    result.warnings = plan.summary.warnings;
    for (const MoveFile& file : plan.files) {
        auto relative = normalize_record_relative_path(file.relative);
        if (!relative) return fail(relative.error());
        fs::Path original = join_relative(old_folder, *relative);
        if (!fs::symlink_status(original)) {
            ++result.moved_files;
            continue;
        }
        fs::Path moved = join_relative(new_folder, *relative);
        if (file_matches_move_file(moved, file) && file_matches_move_file(original, file)) {
            if (auto removed = fs::remove_file(original); !removed) {
                result.warnings.push_back(file.relative + " remains in the original folder (" + io_error_text(removed.error()) +
                                          "). The verified new copy is available; close your DAW before removing the old copy.");
                continue;
            }
            remove_empty_parent_folders(original, old_folder);
            ++result.moved_files;
            if (auto point = injected("original-deleted"); !point) return fail(point.error());
        } else {
            result.warnings.push_back(file.relative + " changed during the move. Its original was retained.");
        }
    }
    auto remaining = list_folder_files(old_folder);
    if (!remaining) {
        result.warnings.push_back(remaining.error());
        result.retained_source_files = plan.summary.retained_file_count;
        result.source_retained = true;
    } else {
        result.retained_source_files = remaining->size();
        result.source_retained = !remaining->empty();
    }
    if (!remaining || !remaining->empty())
        result.warnings.push_back(
            "The old folder is disconnected in Kestrelbloom. Keep its DAW search path if it still contains plugins that "
            "were not moved.");
    if (auto written = write_destination_profiles_file(app_data / "destinations.json", journal.new_state.profiles); !written)
        return fail(written.error());
    if (auto removed = remove_private_staging_folder(journal); !removed) return fail(removed.error());
    if (auto point = injected("staging-removed"); !point) return fail(point.error());
    if (auto removed = fs::remove_file(journal_path(app_data)); !removed)
        return fail(describe_folder_change_io_error(removed.error()));
    result.profiles = journal.new_state.profiles;
    return result;
}

Result<std::optional<fs::Path>> resolve_private_staging_folder(const Journal& journal) {
    if (!journal.temporary_directory) return std::optional<fs::Path>{};
    fs::Path recorded(*journal.temporary_directory);
    fs::Path expected = private_staging_folder(fs::Path(journal.plan.summary.destination_path), journal);
    if (pieces_of(recorded) != pieces_of(expected)) return fail("Invalid private folder-change staging directory.");
    if (auto checked = check_folder_path_components(recorded); !checked) return fail(checked.error());
    return std::optional<fs::Path>(recorded);
}

Status remove_private_staging_folder(const Journal& journal) {
    auto staging = resolve_private_staging_folder(journal);
    if (!staging) return fail(staging.error());
    if (!*staging) return {};
    const fs::Path& folder = **staging;
    for (const MoveFile& file : journal.plan.files) {
        auto relative = normalize_record_relative_path(file.relative);
        if (!relative) return fail(relative.error());
        fs::Path staged = join_relative(folder, *relative);
        if (auto checked = check_folder_path_components(staged); !checked) return checked;
        auto info = fs::symlink_status(staged);
        if (info) {
            if (!info->is_regular()) return fail("Private folder-change staging contains an unexpected item.");
            if (auto removed = fs::remove_file(staged); !removed) return fail(describe_folder_change_io_error(removed.error()));
        } else if (info.error().kind != IoErrorKind::NotFound) {
            return fail(describe_folder_change_io_error(info.error()));
        }
        remove_empty_parent_folders(staged, folder);
    }
    if (!fs::symlink_status(folder)) return {};
    if (!fs::remove_dir(folder))
        return fail("Private folder-change staging contains unexpected files; they were retained for review.");
    return {};
}

}  // namespace kb::folder_change
