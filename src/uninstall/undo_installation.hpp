#pragma once
// Undo of one completed install transaction recorded in the installation history: every
// copied file is deleted, every file the install set aside is moved back, and the record
// becomes "undone". Reached only after the managed-removal check passed, under the plug-in
// mutation lock that the caller holds.
#include <optional>
#include <string_view>
#include <vector>

#include "model/install_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "uninstall/managed_removal.hpp"

namespace kb {

// Protected roots (canonical folders) come only from the elevated helper; the application
// hands in none.
Result<InstallationRecord> undo_recorded_installation(const fs::Path& app_data, std::string_view transaction_id,
                                                      bool confirmed,
                                                      const std::optional<std::vector<fs::Path>>& protected_roots);

// Undoes the installation a removal check passed, from the history that check read: only the
// files it checked are removed, each only while it is still the file the check found.
Result<InstallationRecord> undo_checked_installation(const fs::Path& app_data, CheckedRemoval checked,
                                                     const std::optional<std::vector<fs::Path>>& protected_roots);

// Two passes over `copied`: the first only checks, so a refusal deletes nothing. A file that
// another completed record of `history` lists as copied or skipped is shared and stays. With
// `checked` (one per copied path), a file is removed only as remove_checked_file removes it.
Status restore_installation_files(const InstallationRecord& record, const std::vector<InstallationRecord>& history,
                                  const std::vector<CheckedFile>* checked = nullptr);

Status check_record_in_protected_folders(const InstallationRecord& record, const std::vector<fs::Path>& protected_roots);

// `destination_root` joined with each copied path, in record order, for the release-identity check.
Result<std::vector<fs::Path>> join_recorded_relative_paths(const InstallationRecord& record);

}  // namespace kb
