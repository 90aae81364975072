#pragma once
// Who owns the files an elevated process makes for a user. On Windows the user keeps access to
// what an administrator writes in the user's profile through inherited permissions; here each
// file and folder is given to its user outright.
#include <cstdint>
#include <string>

#include "platform/fs.hpp"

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

// Gives the folder itself (a link there is not followed) to `owner` when this process owns it.
void give_folder_to_owner(const Path& folder, const FileOwner& owner);

// Gives the open file to `owner` when this process owns it.
IoResult<void> give_to_owner(File& file, const FileOwner& owner);

// Gives `owner` the folder `root` and every folder and file below it that this process's user
// owns. Links are neither followed nor changed, and a file with a second name is left alone, as
// that name may lie outside the folder. Each entry is checked and changed through one handle,
// so an entry swapped meanwhile is not the one changed. Failures are skipped.
void give_tree_to_owner(const Path& root, const FileOwner& owner);

}  // namespace kb::fs
