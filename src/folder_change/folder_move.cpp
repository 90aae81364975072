#include "folder_change/folder_move.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "folder_change/fault_points.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_paths.hpp"
#include "platform/parallel_work.hpp"
#include "platform/folder_handle.hpp"

namespace kb::folder_change {

namespace {

constexpr std::string_view kStagingPrefix = ".kestrelbloom-move-";
constexpr std::size_t kFilesPerJournalWrite = 128;
// Staged copies flushed together: every batch costs the file system at least one journal commit
// and one cache flush of the disk, so few large batches finish far sooner than many small ones;
// the batch's files are open at once, which stays well inside the usual limit of 1,024 handles.
constexpr std::size_t kFilesPerFlush = 512;

Status injected(std::string_view point) {
    if (auto failure = reach_fault_point(point)) return fail(folder_change_failure(*failure));
    return {};
}

Status write_journal(CommitContext& context) {
    return write_folder_change_journal(journal_path(context.app_data), context.journal);
}

std::vector<fs::Path> pieces_of(const fs::Path& path) {
    std::vector<fs::Path> pieces;
    for (const auto& element : path) {
        if (!element.empty()) pieces.push_back(element);
    }
    return pieces;
}

// One planned file on its way through staging.
struct StagedCopy {
    fs::Path original;
    fs::Path staged;
    Status copied;
    std::uint64_t device = 0;  // identity of the staged copy as this move created it
    std::uint64_t inode = 0;
    bool matches = false;
};

// Copies the original into a new staged file and asks the system to start writing it out; the
// flush follows for a batch of files at once. The staged file is removed when the copy fails.
Status copy_into_staging(StagedCopy& copy) {
    auto source = fs::open_read_nofollow(copy.original);
    if (!source) return fail(describe_folder_change_io_error(source.error()));
    auto target = fs::create_new(copy.staged);
    if (!target) return fail(describe_folder_change_io_error(target.error()));
    IoResult<fs::FileInfo> info = io_fail(make_io_error(IoErrorKind::Other, "not copied"));
    if (auto copied = fs::copy_file_contents(*source, *target); copied)
        info = target->info();
    else
        info = io_fail(copied.error());
    if (!info) {
        target->close();
        (void)fs::remove_file(copy.staged);
        return fail(describe_folder_change_io_error(info.error()));
    }
    fs::start_write_back(*target);
    copy.device = info->device;
    copy.inode = info->inode;
    return {};
}

void remove_staged_copies(std::span<const StagedCopy> copies) {
    for (const StagedCopy& copy : copies) (void)fs::remove_file(copy.staged);
}

// Opens the staged copies of a batch again and flushes them together; each must still be the
// file this move created. On failure the batch's staged copies are removed.
Status flush_staged_batch(std::span<const StagedCopy> batch) {
    std::vector<fs::File> files;
    Status opened;
    for (const StagedCopy& copy : batch) {
        auto file = fs::open_read_nofollow(copy.staged);
        if (!file) {
            opened = fail(describe_folder_change_io_error(file.error()));
            break;
        }
        auto info = file->info();
        if (!info) {
            opened = fail(describe_folder_change_io_error(info.error()));
            break;
        }
        if (info->device != copy.device || info->inode != copy.inode) {
            opened = fail("A copied file did not match the reviewed folder-change preview.");
            break;
        }
        files.push_back(std::move(*file));
    }
    if (opened) {
        std::vector<fs::File*> to_flush;
        for (fs::File& file : files) to_flush.push_back(&file);
        if (auto flushed = fs::flush_files(to_flush); !flushed) opened = fail(describe_folder_change_io_error(flushed.error()));
    }
    files.clear();
    if (!opened) remove_staged_copies(batch);
    return opened;
}

// Copies every planned original into staging, flushed and checked against the preview's
// fingerprint, before any of them is recorded or linked. The copies run side by side; then each
// batch of copies is checked while the next one is flushed, as the flush waits on the disk and
// the check on the processor. Each file is copied, flushed and checked exactly once, in that
// order; a failed flush of a batch is answered before a failed check of the batch before it.
Status stage_files(const SavedPlan& plan, const fs::Path& staging) {
    std::span<const MoveFile> files(plan.files);
    std::vector<StagedCopy> copies(files.size());
    auto source = recorded_folder_path(plan.summary.source_path);
    if (!source) return fail(source.error());
    fs::Path made_parent;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto relative = normalize_record_relative_path(files[i].relative);
        if (!relative) return fail(relative.error());
        copies[i].original = join_relative(*source, *relative);
        copies[i].staged = join_relative(staging, *relative);
        // Files of one folder follow each other in the plan; their folder is made once, and
        // each file's own check below still covers every folder on its way.
        if (fs::Path parent = copies[i].staged.parent_path(); parent != made_parent) {
            if (auto made = create_parent_folders_within(staging, copies[i].staged); !made) return made;
            made_parent = std::move(parent);
        }
    }
    // The checks of the paths look at every folder of both paths, thousands of looks in all,
    // so they run side by side with the copies; the first failure in plan order is answered.
    for_each_in_parallel(copies.size(), [&](std::size_t i) {
        StagedCopy& copy = copies[i];
        copy.copied = check_folder_path_components(copy.original);
        if (copy.copied) copy.copied = check_folder_path_components(copy.staged);
        if (copy.copied) copy.copied = copy_into_staging(copy);
    });
    for (const StagedCopy& copy : copies)
        if (!copy.copied) return copy.copied;

    const std::size_t batches = (copies.size() + kFilesPerFlush - 1) / kFilesPerFlush;
    auto batch_of = [&](std::size_t b) {
        std::size_t first = b * kFilesPerFlush;
        return std::span<const StagedCopy>(copies.data() + first, std::min(kFilesPerFlush, copies.size() - first));
    };
    std::vector<Status> flushed(batches);
    if (batches > 0) flushed[0] = flush_staged_batch(batch_of(0));
    for (std::size_t b = 0; b < batches; ++b) {
        if (!flushed[b]) return flushed[b];
        std::size_t first = b * kFilesPerFlush;
        std::span<const StagedCopy> batch = batch_of(b);
        for (const StagedCopy& copy : batch) {
            if (auto point = injected("file-staged"); !point) {
                (void)fs::remove_file(copy.staged);
                return point;
            }
        }
        {
            std::jthread next;
            if (b + 1 < batches) {
                auto flush_next = [&flushed, &batch_of, b] { flushed[b + 1] = flush_staged_batch(batch_of(b + 1)); };
                try {
                    next = std::jthread(flush_next);
                } catch (const std::system_error&) {
                    flush_next();  // no thread to spare: flushed before the check instead of beside it
                }
            }
            for_each_in_parallel(
                batch.size(),
                [&](std::size_t k) {
                    copies[first + k].matches = file_matches_move_file(copies[first + k].staged, files[first + k]);
                },
                kEveryCore);
        }  // the next batch's flush has ended here
        if (b + 1 < batches && !flushed[b + 1]) return flushed[b + 1];
        for (const StagedCopy& copy : batch) {
            if (!copy.matches) {
                (void)fs::remove_file(copy.staged);
                return fail("A copied file did not match the reviewed folder-change preview.");
            }
        }
    }
    return {};
}

// Records a group of staged files as intended, links each into the new folder and records
// them as created. A journal write per group instead of two per file keeps a move of
// thousands of files from rewriting its journal thousands of times; the rollback still finds
// every link in `intended` and proves it by identity.
Status link_group(CommitContext& context, const fs::Path& staging, std::span<const MoveFile> group) {
    // Recorded before the final names' parent folders are made, so a crash right after
    // leaves nothing in the new folder that the rollback does not know about.
    for (const MoveFile& file : group) context.journal.intended.push_back(file.relative);
    if (auto written = write_journal(context); !written) return written;
    if (auto point = injected("intended-recorded"); !point) return point;
    fs::Path made_parent;
    for (const MoveFile& file : group) {
        auto relative = normalize_record_relative_path(file.relative);
        if (!relative) return fail(relative.error());
        fs::Path staged = join_relative(staging, *relative);
        fs::Path final_path = join_relative(context.destination, *relative);
        // The folders are made for the first file of a folder; the files after it in that folder,
        // which follow it in the plan, still have every folder on their way checked.
        if (fs::Path parent = final_path.parent_path(); parent != made_parent) {
            if (auto made = create_parent_folders_within(context.destination, final_path); !made) return made;
            made_parent = std::move(parent);
        } else if (auto checked = check_folder_path_components(made_parent); !checked) {
            return checked;
        }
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
    return fs::entry_path(destination, std::string(kStagingPrefix) + journal.plan.summary.plan_id);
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
        if (auto staged = stage_files(journal.plan, staging); !staged) return staged;
        std::span<const MoveFile> files(journal.plan.files);
        for (std::size_t at = 0; at < files.size(); at += kFilesPerJournalWrite) {
            auto group = files.subspan(at, std::min(kFilesPerJournalWrite, files.size() - at));
            if (auto linked = link_group(context, staging, group); !linked) return linked;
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

Result<FolderChangeResult> finish_folder_move(const fs::Path& app_data, const Journal& journal, HashMemo* memo) {
    const SavedPlan& plan = journal.plan;
    auto recorded_old_folder = recorded_folder_path(plan.summary.source_path);
    if (!recorded_old_folder) return fail(recorded_old_folder.error());
    auto recorded_new_folder = recorded_folder_path(plan.summary.destination_path);
    if (!recorded_new_folder) return fail(recorded_new_folder.error());
    const fs::Path& old_folder = *recorded_old_folder;
    const fs::Path& new_folder = *recorded_new_folder;
    FolderChangeResult result;
    result.warnings = plan.summary.warnings;
    // The originals of a batch are checked and deleted side by side, each right after its own
    // check together with the folders that emptied; the outcomes are then taken in plan order,
    // so the warnings keep that order.
    std::size_t usable = plan.files.size();
    std::vector<std::string> relatives;
    std::optional<std::string> refused;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        auto relative = normalize_record_relative_path(plan.files[i].relative);
        if (!relative) {
            usable = i;
            refused = relative.error();
            break;
        }
        relatives.push_back(std::move(*relative));
    }
    enum class Found { Gone, Deleted, Kept, Changed };
    struct Outcome {
        Found found = Found::Changed;
        std::string error;  // why a verified original was kept
    };
    for (std::size_t first = 0; first < usable; first += kFilesPerJournalWrite) {
        std::size_t count = std::min(kFilesPerJournalWrite, usable - first);
        std::vector<Outcome> outcomes(count);
        for_each_in_parallel(count, [&](std::size_t k) {
            const MoveFile& file = plan.files[first + k];
            fs::Path original = join_relative(old_folder, relatives[first + k]);
            if (!fs::symlink_status(original)) {
                // Gone already, perhaps deleted by a finish that a crash stopped before it
                // removed the folders that emptied; they would block a later move back.
                remove_empty_parent_folders(original, old_folder);
                outcomes[k].found = Found::Gone;
                return;
            }
            fs::Path moved = join_relative(new_folder, relatives[first + k]);
            if (!file_matches_move_file(moved, file) || !file_matches_move_file(original, file, memo)) return;
            if (auto removed = fs::remove_file(original); !removed) {
                outcomes[k] = Outcome{Found::Kept, io_error_text(removed.error())};
                return;
            }
            // Side by side this is still sound: whichever deletion empties a folder last
            // finds it empty.
            remove_empty_parent_folders(original, old_folder);
            outcomes[k].found = Found::Deleted;
        }, kEveryCore);
        for (std::size_t k = 0; k < count; ++k) {
            const MoveFile& file = plan.files[first + k];
            switch (outcomes[k].found) {
                case Found::Gone:
                    ++result.moved_files;
                    break;
                case Found::Changed:
                    result.warnings.push_back(file.relative + " changed during the move. Its original was retained.");
                    break;
                case Found::Kept:
                    result.warnings.push_back(file.relative + " remains in the original folder (" + outcomes[k].error +
                                              "). The verified new copy is available; close your DAW before removing the old copy.");
                    break;
                case Found::Deleted:
                    ++result.moved_files;
                    if (auto point = injected("original-deleted"); !point) return fail(point.error());
                    break;
            }
        }
    }
    if (refused) return fail(*refused);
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
    auto recorded_folder = recorded_folder_path(*journal.temporary_directory);
    if (!recorded_folder) return fail(recorded_folder.error());
    const fs::Path& recorded = *recorded_folder;
    auto destination = recorded_folder_path(journal.plan.summary.destination_path);
    if (!destination) return fail(destination.error());
    fs::Path expected = private_staging_folder(*destination, journal);
    if (pieces_of(recorded) != pieces_of(expected)) return fail("Invalid private folder-change staging directory.");
    if (auto checked = check_folder_path_components(recorded); !checked) return fail(checked.error());
    return std::optional<fs::Path>(recorded);
}

Status remove_private_staging_folder(const Journal& journal) {
    auto staging = resolve_private_staging_folder(journal);
    if (!staging) return fail(staging.error());
    if (!*staging) return {};
    const fs::Path& folder = **staging;
    // The looks at every folder on the way of each name, thousands in all, run side by side
    // first; the names are then removed in plan order, up to the first failure.
    std::span<const MoveFile> files(journal.plan.files);
    struct Look {
        Result<std::string> relative;
        Status checked;
        IoResult<fs::FileInfo> info = io_fail(make_io_error(IoErrorKind::Other, "not looked at"));
    };
    std::vector<Look> looks(files.size());
    for_each_in_parallel(
        files.size(),
        [&](std::size_t i) {
            Look& look = looks[i];
            look.relative = normalize_record_relative_path(files[i].relative);
            if (!look.relative) return;
            fs::Path staged = join_relative(folder, *look.relative);
            look.checked = check_folder_path_components(staged);
            if (look.checked) look.info = fs::symlink_status(staged);
        },
        kEveryCore);
    for (Look& look : looks) {
        if (!look.relative) return fail(look.relative.error());
        if (!look.checked) return look.checked;
        fs::Path staged = join_relative(folder, *look.relative);
        const auto& info = look.info;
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
