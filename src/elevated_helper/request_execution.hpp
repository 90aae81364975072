#pragma once
// Carries out one claimed request with administrator rights. Trusts nothing the application
// checked: validates again, refuses old requests, confines installs to private staging as
// their source and to the protected roots as their destination, and runs the same install,
// undo and folder-change functions as the application, under the plug-in mutation lock.
#include <optional>
#include <string>
#include <vector>

#include "model/helper_documents.hpp"
#include "platform/file_owner.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

// A request older than this many seconds is refused; exactly this old still runs.
inline constexpr std::uint64_t kHelperRequestMaxAgeSeconds = 600;

// The items of the targets that were installed, recorded and verified, in request order, and
// the sentence of the failure that ended the request early, if any. A failed request keeps the
// items it finished, so the page learns what is on disk.
struct ElevatedExecution {
    std::vector<HelperInstallResultItem> items;
    std::optional<std::string> error;
};

// With `app_data_owner`, everything the request made in app data is given to that user before
// the plug-in mutation lock is released, so the application never meets a file it may not open.
// `protected_roots` are the helper's own (helper_ground::helper_protected_roots), taken afresh
// for each request.
ElevatedExecution execute_elevated_request(const ElevatedHelperRequest& request, const fs::Path& app_data,
                                           const std::vector<fs::Path>& protected_roots,
                                           const std::optional<fs::FileOwner>& app_data_owner = std::nullopt);

// The limits of one operation, first failing row first.
Status validate_helper_install_operation(const HelperInstallOperation& operation);

// The folder change a `folderChange` removal applies in mode "move-managed", confirmed, with
// the plug-in mutation lock already held by the caller: the plan it names by id and digest, and
// no other, neither a saved plan edited since its preview nor another change's journal. Each of
// its two folders lies in a protected root or belongs to `asker`. The helper's own record names
// the move while it runs; an interrupted move in app data that the record does not name is at
// most rolled back.
Status apply_elevated_folder_change(const fs::Path& app_data, const FolderChangeRemoval& removal,
                                    const std::vector<fs::Path>& protected_roots, const fs::Owner& asker);

// A folder change's folder that is neither protected nor the asking user's.
inline constexpr std::string_view kFolderOfAnotherUser =
    "A folder of this change is neither a protected plugin folder nor yours. Nothing was changed with administrator "
    "permission.";

}  // namespace kb
