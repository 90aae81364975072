#pragma once
// Bodies of the commands that hand work to the elevated helper. The ticket and the helper's
// result are the helper protocol's own documents, answered as the compact JSON it writes.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "lib/command_codec.hpp"
#include "model/records.hpp"
#include "platform/result.hpp"

namespace kb {

// Synchronous: one bool per path, in order.
Result<std::vector<bool>> protected_plugin_paths(const framework::AppHandle& app, const std::vector<std::string>& paths);
// Synchronous: the ElevatedHelperResult, or null while the request is pending.
Result<CompactJson> read_elevated_install_result(const framework::AppHandle& app, const std::string& session_id,
                                                 const std::string& request_id);

// Asynchronous tasks answering an ElevatedRequestTicket.
Result<CompactJson> launch_elevated_install_helper(const framework::AppHandle& app,
                                                   const std::vector<HelperInstallOperation>& operations);
Result<CompactJson> launch_elevated_removal(const framework::AppHandle& app, const HelperRemoval& removal, bool confirmed);

// The digests of the folder-change plans this run of the application previewed: the only saved
// plans it asks the helper to apply. An interrupted move is named by its journal instead.
void remember_previewed_folder_change(const std::string& plan_sha256);
inline constexpr std::string_view kFolderChangeNotPreviewedHere =
    "This folder change was not previewed since Kestrelbloom started. Preview the folder change again.";

// Their blocking workers.
Result<CompactJson> run_launch_elevated_install_helper_blocking(const framework::AppHandle& app,
                                                                const std::vector<HelperInstallOperation>& operations);
Result<CompactJson> run_launch_elevated_removal_blocking(const framework::AppHandle& app, const HelperRemoval& removal);

}  // namespace kb
