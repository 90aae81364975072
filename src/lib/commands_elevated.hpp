#pragma once
// Bodies of the commands that hand work to the elevated helper. The ticket and the helper's
// result are the helper protocol's own documents, answered as the compact JSON it writes.
#include <filesystem>
#include <string>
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

// Their blocking workers.
Result<CompactJson> run_launch_elevated_install_helper_blocking(const framework::AppHandle& app,
                                                                const std::vector<HelperInstallOperation>& operations);
Result<CompactJson> run_launch_elevated_removal_blocking(const framework::AppHandle& app, const HelperRemoval& removal);

}  // namespace kb
