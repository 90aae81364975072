#pragma once
// The elevated helper's own record of the protected folder change it applies, kept where only
// the helper may write (helper_ground::helper_record_folder), one per user and app-data folder.
// It names the move the helper started: the plan its journal holds, by id and digest, and the
// two folders. Only a journal that this record names is continued; any other is at most rolled
// back. Nothing the application or the user writes can make one.
#include <optional>
#include <string>

#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

struct HelperFolderChangeRecord {
    std::string planId;
    std::string planSha256;
    std::string sourcePath;
    std::string destinationPath;
    bool operator==(const HelperFolderChangeRecord&) const = default;
};

// `app_data` the app-data folder the request came from.
Result<std::optional<HelperFolderChangeRecord>> read_helper_folder_change_record(const fs::Owner& user,
                                                                                  const fs::Path& app_data);
Status write_helper_folder_change_record(const fs::Owner& user, const fs::Path& app_data,
                                         const HelperFolderChangeRecord& record);
Status remove_helper_folder_change_record(const fs::Owner& user, const fs::Path& app_data);

}  // namespace kb
