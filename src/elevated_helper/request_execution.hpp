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

// The app-data folder a session holds and the user who asked, who gets what the helper makes there.
struct AppDataHandOver {
    const fs::Folder* folder = nullptr;
    fs::FileOwner user;
};

// With `hand_over`, everything the request made in app data is given to its user before the
// plug-in mutation lock is released, so the application never meets a file it may not open;
// the walk starts from the held folder, never from a path. Without it, the user who asked is
// the owner of the app-data folder.
ElevatedExecution execute_elevated_request(const ElevatedHelperRequest& request, const fs::Path& app_data,
                                           const std::optional<AppDataHandOver>& hand_over = std::nullopt);

// The limits of one operation, first failing row first.
Status validate_helper_install_operation(const HelperInstallOperation& operation);

// The folder change a `folderChange` removal applies in mode "move-managed", confirmed, with
// the plug-in mutation lock already held by the caller: the plan it names by id and digest, and
// no other, neither a saved plan edited since its preview nor another change's journal.
Status apply_elevated_folder_change(const fs::Path& app_data, const FolderChangeRemoval& removal,
                                    const std::vector<fs::Path>& protected_roots);

}  // namespace kb
