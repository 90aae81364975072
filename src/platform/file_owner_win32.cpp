#include "platform/file_owner.hpp"

#include <windows.h>

#include "platform/win32_files.hpp"

namespace kb::fs {

IoResult<FileOwner> owner_of_nearest(const Path& path) {
    Path current = path;
    for (;;) {
        auto opened = win32::open_path(current, READ_CONTROL, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, false);
        if (opened) {
            auto sid = win32::owner_sid(opened->get());
            if (!sid) return io_fail(sid.error());
            return FileOwner{std::move(*sid)};
        }
        if (opened.error().kind != IoErrorKind::NotFound) return io_fail(opened.error());
        if (!current.has_relative_path() || current.parent_path() == current) return io_fail(opened.error());
        current = current.parent_path();
    }
}

// What an elevated process makes in the user's profile inherits the profile's permissions,
// which give the user full access; the owner itself could only be handed to another user with
// the restore privilege, which an administrator's process does not hold enabled. So the files
// keep their owner and the calls below change nothing.
void give_folder_to_owner(const Path&, const FileOwner&) {}

IoResult<void> give_to_owner(File&, const FileOwner&) { return {}; }

void give_tree_to_owner(const Path&, const FileOwner&) {}

}  // namespace kb::fs
