#pragma once
// Handles and opens of the Win32 file layer, shared by its modules. Only the *_win32.cpp
// sources include this.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/win32_handle.hpp"

namespace kb::win32 {


// The error of an NT status, as the Win32 call it stands for reports it.
IoError io_error_from_status(long status);

// The error of a name met as a link (a symbolic link or junction) where none is followed.
IoError link_error();
bool is_link_code(int code);
// kNotRegularFileText, for a device or pipe.
IoError not_regular_error();
// The error for a name that is not one component of UTF-8 text.
IoError not_a_name_error();

// The wide form of a name as listings give it and the calls by name take it (UTF-8, or the
// exact form of a name that is not Unicode text); fails with kInvalidPathText.
IoResult<std::wstring> wide_name(std::string_view name);

// What NtCreateFile is asked for, relative to an open folder.
struct RelativeOpen {
    ACCESS_MASK access = 0;
    ULONG disposition = 0;  // FILE_OPEN, FILE_CREATE, FILE_OPEN_IF
    ULONG options = 0;      // besides synchronous I/O and opening a reparse point as itself
    ULONG attributes = FILE_ATTRIBUTE_NORMAL;
    ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
};

// Opens `name` (one component) inside the open folder `root`, a reparse point there opened as
// itself. With `refuse_links`, a symbolic link or junction fails with link_error, and any
// other reparse point (a cloud or deduplicated file) is opened through, provided it is still
// the same file; a device or pipe fails with not_regular_error.
IoResult<Handle> open_relative(HANDLE root, const std::wstring& name, const RelativeOpen& request,
                               bool refuse_links = true);

// A second handle of an open folder, with its own position in a listing.
IoResult<Handle> reopen(HANDLE folder, ACCESS_MASK access);

// Opens a path with CreateFileW, sharing read, write and delete as POSIX opens do. With
// FILE_FLAG_OPEN_REPARSE_POINT among `flags` a reparse point at the end is opened as itself
// and, with `refuse_links`, judged as open_relative judges it. A device or pipe fails with
// not_regular_error, a path in the device namespace before it is opened.
IoResult<Handle> open_path(const fs::Path& path, DWORD access, DWORD disposition, DWORD flags,
                           bool refuse_links = true);

// The seam's view of an open item.
IoResult<fs::FileInfo> info_of(HANDLE handle);

// True when the reparse tag names another item (a symbolic link or junction).
bool is_link_tag(DWORD tag);

// Writes the open file's data out to the disk, through a second handle that may write when
// this one may not: the system flushes only through such a handle.
IoResult<void> flush_handle(HANDLE handle);

// Marks the open item deleted; it goes when its last handle closes.
IoResult<void> delete_open_item(HANDLE handle);

// Renames the open item to `name` inside the open folder `root`.
IoResult<void> rename_open_item(HANDLE item, HANDLE root, const std::wstring& name, bool replace);

// The owner of an open item as SID text ("S-1-5-21-..."); the handle needs READ_CONTROL.
IoResult<std::string> owner_sid(HANDLE handle);

}  // namespace kb::win32
