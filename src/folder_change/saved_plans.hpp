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

Status write_saved_folder_change_plan(const fs::Path& app_data, const SavedPlan& plan);

// The system clock in whole seconds, or the folder-change failure sentence around its error.
Result<std::uint64_t> folder_change_clock();

}  // namespace kb::folder_change
