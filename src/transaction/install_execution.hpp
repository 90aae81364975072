#pragma once
// Executes an installation plan: copies the staged files into the plug-in folder without
// ever replacing a file. The caller holds the plug-in mutation lock for the whole run.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/install_plan.hpp"
#include "model/install_records.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

inline constexpr std::string_view kReplaceRefusal =
    "This install would replace existing plugin or supporting files with different bytes. The existing "
    "installation was left untouched. Kestrelbloom does not manage plugin updates or unverified side-by-side "
    "versions.";

struct InstallOptions {
    // The user every staged file must belong to: the one who asked the elevated helper. Any
    // owner when absent.
    std::optional<fs::Owner> staged_owner;
    // Work that runs on its own thread beside the run and must succeed for the copies to
    // stand: the package's release digest, when its check did not need it yet. Its failure
    // takes back this run's copies and is returned ahead of any failure of the run itself, as
    // if it had run first.
    std::function<Status()> alongside;
};

// Every staged file is read through the staging folder opened once, without following links
// (see transaction/staged_files.hpp); every destination through the plug-in folder opened so.
Result<InstallExecution> execute_installation_plan(const fs::Path& canonical_source_root, const InstallationPlan& plan,
                                                   std::string_view conflict_policy, bool confirmed,
                                                   const InstallOptions& options = {});

// SHA-256 of "{destination_root}:SystemTime { intervals: N }", N the 100-nanosecond intervals
// since 1601-01-01 UTC.
std::string make_transaction_id(std::string_view destination_root, std::uint64_t intervals_since_1601);

// The system clock as 100-nanosecond intervals since 1601-01-01 UTC.
std::uint64_t system_time_intervals();

// `.kestrelbloom-backup/{transaction id}` inside the destination folder.
fs::Path transaction_backup_folder(const fs::Path& destination_root, std::string_view transaction_id);

}  // namespace kb
