#pragma once
// Giving disk space back: cleaning the staging folder, pruning the backup folders of undone
// install transactions, and the folder measure both report (and the maintenance status uses).
#include <cstdint>
#include <vector>

#include "model/install_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::archive {

struct FolderMeasure {
    std::uint64_t bytes = 0;  // both counts saturate
    std::uint64_t files = 0;

    bool operator==(const FolderMeasure&) const = default;
};

// Bytes and files below a folder; (0, 0) when it cannot be listed or is itself a link. A link
// inside counts as one file of its own size and is never followed, so the cost is bounded by
// the tree itself. Items that cannot be read count as nothing.
FolderMeasure measure_folder(const fs::Path& path);

// Removes `staging` in the app-data folder with everything in it and creates it again empty;
// returns the bytes it held.
Result<std::uint64_t> clean_staging_folder(const fs::Path& app_data_folder, bool confirmed);

// Removes the transaction backup folder of every undone record; returns the bytes removed.
Result<std::uint64_t> prune_undone_backup_folders(const std::vector<InstallationRecord>& records, bool confirmed);

}  // namespace kb::archive
