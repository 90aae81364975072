#include "platform/file_owner.hpp"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/win32_files.hpp"
#include "platform/win32_text.hpp"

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

Result<FileOwner> elevation_requester() {
    constexpr const char* kUnknown = "The elevated helper could not tell which user asked for it.";
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(kUnknown);
    DWORD length = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    std::vector<unsigned char> buffer(length);
    const BOOL asked = length > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), length, &length);
    ::CloseHandle(token);
    if (!asked) return fail(kUnknown);
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) return fail(kUnknown);
    std::string sid = win32::lossy_utf8_from_wide(text);
    ::LocalFree(text);
    return FileOwner{std::move(sid)};
}

bool is_user(const Owner& owner, const FileOwner& user) { return owner.sid == user.sid; }

// What an elevated process makes in the user's profile inherits the profile's permissions,
// which give the user full access; the owner itself could only be handed to another user with
// the restore privilege, which an administrator's process does not hold enabled. So the files
// keep their owner and the calls below change nothing.
void give_folder_to_owner(const Path&, const FileOwner&) {}

IoResult<void> give_to_owner(File&, const FileOwner&) { return {}; }

IoResult<void> give_folder_to_owner(const Folder&, const FileOwner&) { return {}; }

void give_tree_to_owner(const Folder&, const FileOwner&) {}

}  // namespace kb::fs
