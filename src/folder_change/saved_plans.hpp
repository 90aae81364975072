#pragma once
// Saved folder-change plans: `folder-change-plans/<plan id>.json` in app data, written by the
// preview, read back (at most 900 seconds old) by the apply, removed by a successful apply.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/folder_change.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::folder_change {

inline constexpr std::uint64_t kPlanValiditySeconds = 900;
inline constexpr const char* kPlansFolderName = "folder-change-plans";

Result<fs::Path> saved_folder_change_plan_path(const fs::Path& app_data, std::string_view plan_id);

// `now` is the clock in whole Unix seconds; the plain form reads the system clock.
Result<SavedPlan> load_saved_folder_change_plan(const fs::Path& app_data, std::string_view plan_id, std::uint64_t now);
Result<SavedPlan> load_saved_folder_change_plan(const fs::Path& app_data, std::string_view plan_id);

// SHA-256 of the plan as written out, whitespace aside: the same for the plan file the preview
// saved and for the copy of it a journal holds. It names exactly one reviewed plan.
std::string saved_plan_digest(const SavedPlan& plan);

// The plan an elevated helper's authenticated request names: its id and its digest at preview.
// Whatever the helper reads from app data, plan file or journal, must be this plan.
struct ReviewedPlan {
    std::string plan_id;
    std::string sha256;
};
bool is_reviewed_plan(const SavedPlan& plan, const ReviewedPlan& reviewed);

Status write_saved_folder_change_plan(const fs::Path& app_data, const SavedPlan& plan);

// The system clock in whole seconds, or the folder-change failure sentence around its error.
Result<std::uint64_t> folder_change_clock();

}  // namespace kb::folder_change
