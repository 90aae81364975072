#pragma once
// Who owns the files an elevated process makes for a user. On Windows the user keeps access to
// what an administrator writes in the user's profile through inherited permissions; here each
// file and folder is given to its user outright.
#include <cstdint>
#include <string>

#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::fs {

struct FileOwner {
#ifdef _WIN32
    std::string sid;  // "S-1-5-21-..."
#else
    std::uint32_t user = 0;
    std::uint32_t group = 0;
#endif
    bool operator==(const FileOwner&) const = default;
};

// The owner of the path, or of its nearest parent that exists; links at the end not followed.
IoResult<FileOwner> owner_of_nearest(const Path& path);

// The user who asked for this elevated process, as the system vouches for it: here the user id
// pkexec gives the program it starts (PKEXEC_UID, which no caller of pkexec can set) with that
// user's own group; on Windows the user of this process's token, which elevation keeps.
Result<FileOwner> elevation_requester();

// Whether `owner` is `user`.
bool is_user(const Owner& owner, const FileOwner& user);

// Gives the folder itself (a link there is not followed) to `owner` when this process owns it.
void give_folder_to_owner(const Path& folder, const FileOwner& owner);
IoResult<void> give_folder_to_owner(const Folder& folder, const FileOwner& owner);

// Gives the open file to `owner` when this process owns it.
IoResult<void> give_to_owner(File& file, const FileOwner& owner);

// Gives `owner` the open folder `root` and every folder and file below it that this process's
// user owns. Links are neither followed nor changed, and a file with a second name is left
// alone, as that name may lie outside the folder. Each entry is checked and changed through one
// handle, so an entry swapped meanwhile is not the one changed. Failures are skipped.
void give_tree_to_owner(const Folder& root, const FileOwner& owner);

}  // namespace kb::fs
