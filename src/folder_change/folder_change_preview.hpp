#pragma once
// The preview of a folder change: which managed plug-ins would move, their files and bytes,
// what stays behind and what stops the move, saved as a plan that the apply names by its id.
#include <string>
#include <string_view>

#include "folder_change/folder_change_recovery.hpp"
#include "model/folder_change.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "transaction/hash_memo.hpp"

namespace kb::folder_change {

// Writes nothing. Callers hold both locks. With `memo`, the files the preview hashes are
// remembered for the rest of the run, and files the run already hashed unchanged are not read
// again.
Result<SavedPlan> build_folder_change_preview(const fs::Path& app_data, std::string_view profile_id,
                                              std::string_view new_path, HashMemo* memo = nullptr);

// Takes the folder-change lock, recovers, builds and saves the plan; its summary.
Result<FolderChangePlan> preview_and_save_folder_change(const fs::Path& app_data, std::string_view profile_id,
                                                        std::string_view new_path, FolderChangeRights rights);

// The same, with the digest of the plan as it was saved: what a request to the elevated helper
// names, so that a plan file edited after the preview is never applied there.
struct PreviewedFolderChange {
    FolderChangePlan summary;
    std::string plan_sha256;
};
Result<PreviewedFolderChange> preview_and_save_reviewed_folder_change(const fs::Path& app_data, std::string_view profile_id,
                                                                      std::string_view new_path, FolderChangeRights rights);

}  // namespace kb::folder_change
