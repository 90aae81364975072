#pragma once
// Asynchronous tasks of the folder change, each with its blocking worker (which takes the
// plug-in mutation lock).
#include <filesystem>
#include <string>

#include "framework/app.hpp"
#include "lib/command_codec.hpp"
#include "model/records.hpp"
#include "platform/result.hpp"

namespace kb {

// The plan's summary with one member more, `plan_sha256`: the digest a request to the elevated
// helper names the plan by.
Result<CompactJson> preview_folder_change(const framework::AppHandle& app, const std::string& profile_id,
                                          const std::string& new_path);
Result<FolderChangeResult> apply_folder_change(const framework::AppHandle& app, const std::string& plan_id,
                                               const std::string& mode, bool confirmed);

Result<CompactJson> run_preview_folder_change_blocking(const std::filesystem::path& app_data, const std::string& profile_id,
                                                       const std::string& new_path);
// The confirmation is checked here, after the lock is taken.
Result<FolderChangeResult> run_apply_folder_change_blocking(const std::filesystem::path& app_data, const std::string& plan_id,
                                                            const std::string& mode, bool confirmed);

}  // namespace kb
