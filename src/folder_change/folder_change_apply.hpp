#pragma once
// Applying a saved folder-change plan in the mode "future-only" (settings only) or
// "move-managed" (settings and the recorded files of managed installs), under the journal.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder_change/folder_change_recovery.hpp"
#include "model/folder_change.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::folder_change {

// The caller holds the plug-in mutation lock. The elevated helper passes the plan its request
// names: a plan file or a journal holding anything else is refused before it is acted on.
Result<FolderChangeResult> apply_folder_change_plan(const fs::Path& app_data, std::string_view plan_id,
                                                    std::string_view mode, bool confirmed, FolderChangeRights rights,
                                                    const std::optional<ReviewedPlan>& reviewed = std::nullopt);
Result<FolderChangeResult> apply_folder_change_plan(const fs::Path& app_data, std::string_view plan_id,
                                                    std::string_view mode, bool confirmed);

// The plan's source then destination folder, for the helper's protected-location test. A plan
// that an interrupted change's journal holds is answered from the journal, expired or not, so
// that the helper can finish that change. With `reviewed`, the journal or plan file must hold
// exactly that plan.
Result<std::vector<std::string>> read_folder_change_plan_folders(const fs::Path& app_data, std::string_view plan_id,
                                                                 const std::optional<ReviewedPlan>& reviewed = std::nullopt);

// The refusal of a saved plan that differs from the one its preview saved.
inline constexpr std::string_view kPlanChangedAfterPreview =
    "The saved folder-change plan changed after its preview. Preview the folder change again.";

bool move_file_lists_equal(const std::vector<MoveFile>& a, const std::vector<MoveFile>& b);

}  // namespace kb::folder_change
