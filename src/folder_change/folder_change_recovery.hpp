#pragma once
// Recovery of an interrupted folder change from its journal: everything the journal says is
// checked against the disk first, then the change is rolled back (not yet committed) or
// finished (committed). The rollback deletes only files it proves this move made.
#include <cstdint>
#include <optional>
#include <string>

#include "folder_change/saved_plans.hpp"
#include "model/folder_change.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::folder_change {

// Whether this process may change protected plug-in folders (it runs elevated).
struct FolderChangeRights {
    bool elevated = false;
    // False for a journal the elevated helper has no record of starting: it is at most rolled
    // back (only what its own staging holds is removed), never finished, and the change stops
    // there.
    bool continue_journal = true;
};
FolderChangeRights current_folder_change_rights();

struct RecoveryOutcome {
    enum class Kind { Nothing, RolledBack, Finished };
    Kind kind = Kind::Nothing;
    std::string plan_id;                        // of the recovered journal
    std::optional<FolderChangeResult> finished;  // for a finished move
};

// The caller holds the plug-in mutation lock and the folder-change lock. With `reviewed` (the
// elevated helper's request), a journal of any other plan is refused before anything is done.
Result<RecoveryOutcome> recover_folder_change_journal(const fs::Path& app_data, FolderChangeRights rights,
                                                      const std::optional<ReviewedPlan>& reviewed = std::nullopt);

// The refusal of a journal that is not the plan an elevated request names.
inline constexpr std::string_view kForeignJournal =
    "The interrupted folder change in Kestrelbloom app data is not the change this request names. Nothing was changed "
    "with administrator permission.";

// The refusals of a journal that may only be rolled back.
inline constexpr std::string_view kJournalNotStartedByHelper =
    "This interrupted folder move was not started with administrator permission on this computer, so it cannot be "
    "finished with it. Nothing was changed.";
inline constexpr std::string_view kJournalOnlyRolledBack =
    "The interrupted folder change was rolled back; the plugins stay in their original folder. Preview the folder "
    "change again to move them.";

Status roll_back_folder_change_copies(const Journal& journal);

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};
IoResult<FileIdentity> read_file_identity(fs::File& file);

// Takes the folder-change lock and recovers: the step the profile and history loads run
// after the plug-in mutation lock and before they read their files.
Status recover_interrupted_folder_change(const fs::Path& app_data, FolderChangeRights rights);
Status recover_interrupted_folder_change(const fs::Path& app_data);

// Whether a path lies at or below ProgramFiles or ProgramFiles(x86).
bool in_protected_plugin_root(const fs::Path& path);

}  // namespace kb::folder_change
