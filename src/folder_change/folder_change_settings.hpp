#pragma once
// The pair of records a folder change rewrites together (destinations.json and
// install-history.json), the settings a plan produces, the journal file and the fingerprints
// that prove a file is still the one the preview saw. Callers hold both locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/folder_change.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "transaction/hash_memo.hpp"

namespace kb::folder_change {

inline constexpr std::uint64_t kFolderChangeMetadataLimit = 33554432;
inline constexpr const char* kJournalFileName = "folder-change-journal.json";
inline constexpr std::string_view kMetadataTooLarge = "The saved folder-change metadata is too large.";

fs::Path journal_path(const fs::Path& app_data);

// A whole settings file, journal or plan, or none when it does not exist; refuses one larger
// than the metadata limit.
Result<std::optional<std::string>> read_folder_change_metadata(const fs::Path& path);

Result<State> load_folder_change_settings(const fs::Path& app_data);

// Pure: the settings the plan commits in the given mode.
Result<State> compute_folder_change_settings(const SavedPlan& plan, bool move_managed);

// The history first, then the profiles, each by one rename of a flushed temporary file.
Status write_folder_change_settings(const fs::Path& app_data, const State& state);
Status write_destination_profiles_file(const fs::Path& target, const std::vector<DestinationProfile>& profiles);
Status write_folder_change_journal(const fs::Path& target, const Journal& journal);

// Writes `text` to ".tmp" plus six characters beside `target`, flushes it and renames it over
// the target; `point` names the fault point between the flush and the rename.
Status write_folder_change_file(const fs::Path& target, std::string_view text, std::string_view point);

struct FileFingerprint {
    std::uint64_t size = 0;
    std::string sha256;
};

// With `memo`, a file this run already hashed and that has not changed since is not read again,
// and a file read is remembered.
Result<FileFingerprint> hash_folder_change_file(const fs::Path& path, HashMemo* memo = nullptr);
bool file_matches_move_file(const fs::Path& path, const MoveFile& file, HashMemo* memo = nullptr);

}  // namespace kb::folder_change
