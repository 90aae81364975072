/*
 * Loads the saved destination profiles and install history as one State, works out the State a
 * plan leaves behind, and writes it back. Loading goes through one size-limited reader, and
 * settings and journal writes all end in the same temporary-file-and-rename helper. The hashing at
 * the end serves the file move, which compares a file's size and digest with the plan before it
 * relies on a staged copy or deletes an original.
 */
#include "folder_change/folder_change_settings.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "folder_change/fault_points.hpp"
#include "folder_change/folder_paths.hpp"
#include "model/destination_profile_json.hpp"
#include "model/folder_change_json.hpp"
#include "model/install_records_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/sha256.hpp"
#include "scanner/library_records.hpp"
#include "transaction/install_history.hpp"

namespace kb::folder_change {

namespace {

// Folds only A to Z, so other bytes must match exactly and the locale plays no part: "VST3" equals
// "Vst3".
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Decides how far compute_folder_change_settings goes when it disables profiles: for these formats
// the whole format is switched off, for others just the moved profile.
bool is_plugin_format(std::string_view format) {
    return ascii_iequal(format, "Clap") || ascii_iequal(format, "Vst2") || ascii_iequal(format, "Vst3");
}

template <class T, class Parse>
Result<std::vector<T>> read_settings_list(const fs::Path& path, Parse parse) {
    auto bytes = read_folder_change_metadata(path);
    if (!bytes) return fail(bytes.error());
    // A list that does not exist yet loads as empty, whereas an existing zero-byte file still goes
    // to the parser.
    if (!*bytes) return std::vector<T>{};
    auto parsed = parse(**bytes);
    if (!parsed) return fail(describe_folder_change_json_error(parsed.error()));
    return std::move(*parsed);
}

}  // namespace

fs::Path journal_path(const fs::Path& app_data) { return app_data / kJournalFileName; }

Result<std::optional<std::string>> read_folder_change_metadata(const fs::Path& path) {
    auto info = fs::status(path);
    if (!info) {
        // Absence is the one failure answered with "none". Passing other errors off as absence
        // would make an unreadable list load as an empty one.
        if (info.error().kind == IoErrorKind::NotFound) return std::optional<std::string>{};
        return fail(describe_folder_change_io_error(info.error()));
    }
    // Checked before reading, so an oversized file is not pulled into memory; exactly 33554432
    // bytes still passes.
    if (info->size > kFolderChangeMetadataLimit) return fail(std::string(kMetadataTooLarge));
    auto bytes = fs::read_to_string(path);
    if (!bytes) return fail(describe_folder_change_io_error(bytes.error()));
    // The file can grow between the status call and the read, so the bytes actually read are
    // measured too.
    if (bytes->size() > kFolderChangeMetadataLimit) return fail(std::string(kMetadataTooLarge));
    return std::optional<std::string>(std::move(*bytes));
}

// Both lists must load or the call fails. The commit step compares this result with the plan's old
// State to notice settings that changed during the copy.
Result<State> load_folder_change_settings(const fs::Path& app_data) {
    State state;
    auto profiles = read_settings_list<DestinationProfile>(app_data / scanner::kDestinationsFileName,
                                                           [](std::string_view b) { return parse_destination_profiles_bytes(b); });
    if (!profiles) return fail(profiles.error());
    state.profiles = std::move(*profiles);
    auto history = read_settings_list<InstallationRecord>(app_data / kInstallHistoryFileName,
                                                          [](std::string_view b) { return parse_install_history(b); });
    if (!history) return fail(history.error());
    state.history = std::move(*history);
    return state;
}

// Starts from the State saved in the plan, not from what is on disk now, so the caller has to
// confirm the two still agree before writing the result.
Result<State> compute_folder_change_settings(const SavedPlan& plan, bool move_managed) {
    const FolderChangePlan& summary = plan.summary;
    State state = plan.old;
    const DestinationProfile* found = nullptr;
    for (const auto& profile : plan.old.profiles) {
        if (profile.id == summary.profile_id) {
            found = &profile;
            break;
        }
    }
    if (!found) return fail("The original folder is missing.");
    const DestinationProfile moved = *found;

    // Clears the preferred mark across the format, so the destination chosen below ends up as its
    // one preferred profile. If Vst3 folders A and B exist and A moves, both are disabled here;
    // for a format outside the plug-in list, B would stay enabled.
    for (auto& profile : state.profiles) {
        if (!ascii_iequal(profile.format, moved.format)) continue;
        profile.preferred_install = false;
        if (is_plugin_format(moved.format) || profile.id == moved.id) profile.enabled = false;
    }
    std::string destination_key = folder_path_key(summary.destination_path);
    bool reused = false;
    // Has to follow the loop above, which may just have disabled the destination's own profile;
    // here it is enabled again instead of gaining a duplicate.
    for (auto& profile : state.profiles) {
        if (ascii_iequal(profile.format, moved.format) && folder_path_key(profile.path) == destination_key) {
            profile.enabled = true;
            profile.preferred_install = true;
            reused = true;
            break;
        }
    }
    if (!reused) {
        auto destination = recorded_folder_path(summary.destination_path);
        if (!destination) return fail(destination.error());
        std::string name;
        // Keeps the last usable path element as the display name: elements "/", "music", "plugins"
        // give "plugins".
        for (const auto& element : *destination) {
            if (!element.empty() && element != "/") name = fs::path_text(element);
        }
        state.profiles.push_back(DestinationProfile{"folder-change-" + summary.plan_id, name, moved.format,
                                                    summary.destination_path, true, true});
    }
    // When the installed files stay where they are, their history must keep pointing at the old
    // folder.
    if (!move_managed || plan.transactions.empty()) return state;

    for (auto& record : state.history) {
        if (std::find(plan.transactions.begin(), plan.transactions.end(), record.transaction_id) == plan.transactions.end())
            continue;
        auto moved_path = recorded_folder_path(moved.path);
        if (!moved_path) return fail(moved_path.error());
        auto source_path = recorded_folder_path(summary.source_path);
        if (!source_path) return fail(source_path.error());
        auto recorded_root = recorded_folder_path(record.destination_root);
        if (!recorded_root) return fail(recorded_root.error());
        // The recorded root may lie under the profile's path or under the summary's source path; a
        // record under neither stops the whole computation.
        auto relative = relative_path_within(*moved_path, *recorded_root);
        if (!relative) relative = relative_path_within(*source_path, *recorded_root);
        if (!relative) return fail("A recorded install left the original folder.");
        // The install was rooted at the moved folder itself, so no separator or remainder is
        // appended.
        if (relative->empty()) {
            record.destination_root = summary.destination_path;
            continue;
        }
        auto normalized = normalize_record_relative_path(fs::path_text(*relative));
        if (!normalized) return fail(normalized.error());
        // With source "/old", destination "/new" and a recorded root of "/old/Synth", the
        // remainder "Synth" gives "/new/Synth".
        record.destination_root = summary.destination_path + std::string(1, fs::Path::preferred_separator) + *normalized;
    }
    return state;
}

Status write_folder_change_file(const fs::Path& target, std::string_view text, std::string_view point) {
    fs::Path parent = target.parent_path();
    if (parent.empty()) return fail("Invalid folder-change metadata path.");
    if (auto made = fs::create_dirs(parent); !made) return fail(describe_folder_change_io_error(made.error()));
    // Created in the target's own folder so that the final rename stays within one file system.
    auto temp = fs::TempFile::create_in(parent);
    if (!temp) return fail(describe_folder_change_io_error(temp.error()));
    if (auto written = temp->write_all(text); !written) return fail(describe_folder_change_io_error(written.error()));
    if (auto flushed = temp->flush(); !flushed) return fail(describe_folder_change_io_error(flushed.error()));
    // A failure injected here leaves the target with its previous contents, as the rename has not
    // happened yet.
    if (auto injected = reach_fault_point(point)) return fail(folder_change_failure(*injected));
    // Flushed just above; one replacing rename, never a delete first.
    if (auto renamed = temp->persist_unflushed(target); !renamed) return fail(describe_folder_change_io_error(renamed.error()));
    (void)fs::flush_dir(parent);
    // The result of flushing the folder is dropped, so a completed rename is not reported as a
    // failed write.
    return {};
}

// The two renames are not one atomic step: a stop between them leaves new history beside old
// profiles. The commit therefore records the "metadata" phase in the journal before calling this.
Status write_folder_change_settings(const fs::Path& app_data, const State& state) {
    if (auto history = write_folder_change_file(app_data / kInstallHistoryFileName,
                                                serialize_install_history_pretty(state.history), "history-temporary-written");
        !history)
        return history;
    if (auto injected = reach_fault_point("history-written")) return fail(folder_change_failure(*injected));
    return write_destination_profiles_file(app_data / scanner::kDestinationsFileName, state.profiles);
}

// Separate from the pair because finishing a move rewrites the profiles alone.
Status write_destination_profiles_file(const fs::Path& target, const std::vector<DestinationProfile>& profiles) {
    return write_folder_change_file(target, serialize_destination_profiles_pretty(profiles), "profiles-temporary-written");
}

Status write_folder_change_journal(const fs::Path& target, const Journal& journal) {
    return write_folder_change_file(target, serialize_folder_change_journal_pretty(journal), "journal-temporary-written");
}

Result<FileFingerprint> hash_folder_change_file(const fs::Path& path, HashMemo* memo) {
    if (auto checked = check_folder_path_components(path); !checked) return fail(checked.error());
    // Looks at the name itself without following a link, so a symlink is seen and refused below.
    auto info = fs::symlink_status(path);
    if (!info) return fail(describe_folder_change_io_error(info.error()));
    if (info->is_directory() || info->is_symlink()) return fail("Only regular recorded files can move: " + fs::path_text(path));
    auto file = fs::open_read_nofollow(path);
    if (!file) return fail(describe_folder_change_io_error(file.error()));
    // Judged on the open file, so a file put at the name after this look is hashed, not reused.
    std::optional<fs::FileInfo> before;
    std::int64_t started = 0;
    if (memo) {
        // If this look fails, the file is still hashed in full, but nothing is looked up or
        // remembered.
        auto opened = file->info();
        if (opened) {
            if (auto known = memo->find(*opened)) return FileFingerprint{known->size, std::move(known->sha256)};
            before = *opened;
            // Taken before the first read, so the time passed to the memo covers the entire
            // hashing.
            started = memo_clock_ns();
        }
    }
    Sha256 hasher;
    std::array<std::byte, 65536> buffer;
    std::uint64_t size = 0;
    for (;;) {
        auto count = file->read(buffer);
        if (!count) return fail(describe_folder_change_io_error(count.error()));
        if (*count == 0) break;
        // Unsigned addition wraps on overflow, which shows as a sum smaller than the old size.
        if (size + *count < size) return fail("File size overflow.");
        size += *count;
        hasher.update(std::span<const std::byte>(buffer.data(), *count));
    }
    FileFingerprint fingerprint{size, hasher.finish_hex()};
    if (before) {
        // The memo receives the file's details from before and after the read; without the second
        // look nothing is stored.
        if (auto after = file->info()) memo->remember(*before, *after, started, MemoHash{size, fingerprint.sha256});
    }
    return fingerprint;
}

// A file that cannot be hashed counts as a mismatch, so false does not prove the contents differ.
// When finishing a move, either case keeps the original in place.
bool file_matches_move_file(const fs::Path& path, const MoveFile& file, HashMemo* memo) {
    auto fingerprint = hash_folder_change_file(path, memo);
    return fingerprint && fingerprint->size == file.size && fingerprint->sha256 == file.sha256;
}

}  // namespace kb::folder_change
