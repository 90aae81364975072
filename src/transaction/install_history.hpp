#pragma once
// `install-history.json`: every completed install transaction, newest first.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/install_plan.hpp"
#include "model/install_records.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

inline constexpr const char* kInstallHistoryFileName = "install-history.json";

// The records in file order. A missing file is an empty history; any other failure to read it
// fails, so that no later save can replace a history that could not be read.
Result<std::vector<InstallationRecord>> read_install_history_file(const fs::Path& path);

// Puts a new record for the execution at the head of the history in `app_data`, dropping any
// older record with the same transaction id.
Status append_installation_record(const fs::Path& app_data, const InstallationPlan& plan,
                                  const InstallExecution& execution, std::string_view conflict_policy,
                                  const std::optional<std::string>& plugin_id,
                                  const std::optional<std::string>& plugin_name);

// Replaces the file in one rename of a flushed temporary file `install-history.json.tmp`.
Status save_install_history(const fs::Path& path, const std::vector<InstallationRecord>& records);

}  // namespace kb
