#pragma once
// A summary of the user's installation state for support: counts, byte totals, flags, a
// timestamp and the version, never paths, digests, plug-in names or user names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/install_records.hpp"
#include "model/library_results.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::scanner {

inline constexpr const char* kDiagnosticsPrivacy =
    "Local paths, file hashes, plugin names, usernames, and license data are excluded.";

Result<SupportDiagnostics> build_support_diagnostics(const fs::Path& app_data, std::string_view app_version,
                                                     std::uint64_t inventory_count,
                                                     const std::vector<InstallationRecord>& history);

// Writes the summary, two-space indented, straight to a destination whose extension is
// exactly "json".
Status write_support_diagnostics_file(const SupportDiagnostics& diagnostics, const std::string& destination);

}  // namespace kb::scanner
