#pragma once
// The file work of a folder change: every planned file copied into private staging inside the
// new folder, flushed and checked, given its final name as a hard link, then the settings
// committed; finally the verified originals removed. Each step that must survive a crash is
// in the journal before or after it happens.
#include <optional>

#include "model/folder_change.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "transaction/hash_memo.hpp"

namespace kb::folder_change {

struct CommitContext {
    bool move_managed = false;
    fs::Path destination;  // canonical new folder
    Journal& journal;      // rewritten to the journal file as it advances
    fs::Path app_data;
    bool settings_write_began = false;
};

// On success the journal's phase is "committed".
Status copy_files_and_commit_folder_change(CommitContext& context);

Status create_parent_folders_within(const fs::Path& root, const fs::Path& target);

// With `memo` (the hashes of the run that checked the originals before copying them), an
// original unchanged since is not read again; each new copy is always hashed.
Result<FolderChangeResult> finish_folder_move(const fs::Path& app_data, const Journal& journal, HashMemo* memo = nullptr);

// `.kestrelbloom-move-{plan id}` inside the new folder.
fs::Path private_staging_folder(const fs::Path& destination, const Journal& journal);
Result<std::optional<fs::Path>> resolve_private_staging_folder(const Journal& journal);
Status remove_private_staging_folder(const Journal& journal);

// A staging folder of this plan that a crash left before the journal recorded it: removed when
// empty (a plain folder removal), so nothing of an abandoned move stays and a retry can start.
void remove_unrecorded_empty_staging_folder(const fs::Path& destination, const Journal& journal);

}  // namespace kb::folder_change
