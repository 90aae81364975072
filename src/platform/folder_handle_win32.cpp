/*
 * Opens, lists, creates, renames and removes items by name relative to an open folder handle, and
 * copies and flushes open files. open_folder walks down from the start of a path, opening each
 * component relative to the handle of the one before, and the Folder it yields is what the calls
 * by name take. Those calls check that the name is a single component, then ask the fault seam,
 * then act, so an injected fault leaves the disk as it was. A new handle passes out of its
 * temporary wrapper through release(), and from then on the Folder or File closes it.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/fault_seam.hpp"
#include "platform/folder_handle.hpp"
#include "platform/win32_files.hpp"
#include "platform/win32_text.hpp"

namespace kb::fs {

namespace {

using detail::injected_fault;
using win32::Handle;

// One piece of a copy: large enough that the calls cost nothing next to the bytes.
constexpr std::size_t kCopyPiece = 1 << 20;

// Has to run directly after the failed call, before another system call can replace the thread's
// error code.
std::unexpected<IoError> last_error() { return io_fail(win32::last_io_error()); }
// For refusals decided here, where no system call has failed and the thread's last error says
// nothing.
std::unexpected<IoError> code_error(DWORD code) { return io_fail(win32::io_error_from_code(code)); }

// A name is one component: never empty, never with a separator, never naming a stream (":").
bool is_plain_name(std::string_view name) { return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos; }

// The wide form of a plain name.
IoResult<std::wstring> plain_name(std::string_view name) {
    if (!is_plain_name(name)) return io_fail(win32::not_a_name_error());
    return win32::wide_name(name);
}

// A folder that is only passed through asks for nothing beyond traversal, so a walk can cross a
// parent that the user may not list. The other uses add listing, and READ_CONTROL so that owner_of
// can read the owner from the same handle.
ACCESS_MASK folder_access(FolderUse use) {
    if (use == FolderUse::PassThrough) return FILE_TRAVERSE;
    return FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL;
}

// The name alone decides what is opened; path is only what the new Folder reports about itself.
// Both the walk in open_folder and open_folder_at end up here.
IoResult<Folder> open_directory_at(HANDLE parent, const std::wstring& name, Path path, FolderUse use) {
    // FILE_OPEN never creates a missing folder, and FILE_DIRECTORY_FILE makes the open fail for an
    // item that is not a directory.
    win32::RelativeOpen request{folder_access(use), FILE_OPEN, FILE_DIRECTORY_FILE};
    // A rename or delete of the folder needs delete access, which this sharing then refuses.
    if (use == FolderUse::Held) request.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    auto opened = win32::open_relative(parent, name, request);
    if (!opened) {
        // A link to a file met as a folder reads as "not a folder" first.
        if (opened.error().os_code == ERROR_DIRECTORY) {
            // A second look with no access rights and no demand for a directory, only to learn
            // what the item is. If this open or the query after it fails, the error of the first
            // open is the one returned.
            auto seen = win32::open_relative(parent, name, {0, FILE_OPEN, 0}, false);
            if (seen) {
                auto info = win32::info_of(seen->get());
                if (info && info->is_symlink()) return io_fail(win32::link_error());
            }
        }
        return io_fail(opened.error());
    }
    return Folder(opened->release(), std::move(path));
}

// The entry `name` of the folder, opened as itself for renaming or deleting it.
IoResult<Handle> entry_for_change(const Folder& parent, const std::wstring& name) {
    // DELETE is the right that a rename and a delete through a handle both need. The caller then
    // acts on this handle, so a later change of what the name points to does not redirect it.
    return win32::open_relative(parent.native_handle(), name, {DELETE, FILE_OPEN, 0}, false);
}

// Finding the entry, checking its kind and deleting it all go through one handle, so the item that
// was checked is the item that is removed.
IoResult<void> remove_entry(const Folder& parent, std::string_view name, bool folder) {
    auto wide = plain_name(name);
    if (!wide) return io_fail(wide.error());
    if (auto fault = injected_fault(FileOp::Remove, parent.path_of(name))) return io_fail(*fault);
    auto entry = entry_for_change(parent, *wide);
    if (!entry) return io_fail(entry.error());
    auto info = win32::info_of(entry->get());
    if (!info) return io_fail(info.error());
    // As DeleteFileW refuses a folder and RemoveDirectoryW anything else; a link goes as a file.
    if (!folder && info->is_directory()) return code_error(ERROR_ACCESS_DENIED);
    // So remove_folder_at on a plain file gives ERROR_DIRECTORY, and remove_file_at on a folder
    // gives ERROR_ACCESS_DENIED; in both cases nothing is deleted.
    if (folder && !info->is_directory()) return code_error(ERROR_DIRECTORY);
    return win32::delete_open_item(entry->get());
}

}  // namespace

// The source is left with kNoHandle so that its destructor closes nothing; otherwise the same
// handle would be closed twice.
Folder::Folder(Folder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNoHandle; }

Folder& Folder::operator=(Folder&& other) noexcept {
    // Without this test a self-move would close the handle and then go on holding it.
    if (this != &other) {
        if (handle_ != kNoHandle) ::CloseHandle(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = kNoHandle;
    }
    return *this;
}

Folder::~Folder() {
    if (handle_ != kNoHandle) ::CloseHandle(handle_);
}

IoResult<void> Folder::flush() {
    if (auto fault = injected_fault(FileOp::Flush, path_)) return io_fail(*fault);
    // NTFS journals a folder's entries; flushing a folder would need a handle that may write to it.
    return {};
}

// The owner is read from the open handle, not by path. The handle must carry READ_CONTROL, which
// open_read_at and create_new_at both ask for.
IoResult<Owner> owner_of(const File& file) {
    auto sid = win32::owner_sid(file.native_handle());
    if (!sid) return io_fail(sid.error());
    return Owner{std::move(*sid)};
}

// A folder opened with FolderUse::PassThrough has no READ_CONTROL, so the owner has to be asked of
// one opened for another use.
IoResult<Owner> owner_of(const Folder& folder) {
    auto sid = win32::owner_sid(folder.native_handle());
    if (!sid) return io_fail(sid.error());
    return Owner{std::move(*sid)};
}

// Asks for READ_CONTROL alone, so the owner can be read even where the user may not read the
// content.
IoResult<Owner> owner_at(const Folder& parent, std::string_view name) {
    auto wide = plain_name(name);
    if (!wide) return io_fail(wide.error());
    if (auto fault = injected_fault(FileOp::Status, parent.path_of(name))) return io_fail(*fault);
    auto opened = win32::open_relative(parent.native_handle(), *wide, {READ_CONTROL, FILE_OPEN, 0}, false);
    if (!opened) return io_fail(opened.error());
    auto sid = win32::owner_sid(opened->get());
    if (!sid) return io_fail(sid.error());
    return Owner{std::move(*sid)};
}

IoError link_error() { return win32::link_error(); }

// The code is looked at only for a system error, and the kind must match as well, so an error made
// by the program itself is not taken for a link.
bool is_link_error(const IoError& error) {
    return error.is_os_error && win32::is_link_code(error.os_code) && error.kind == IoErrorKind::Other;
}

// For C:\a\b this opens C:\, then a for passing through, then b with full access. Opening one
// component at a time lets open_directory_at judge each of them, where a single open of the whole
// path would judge only the end.
IoResult<Folder> open_folder(const Path& path) {
    if (auto fault = injected_fault(FileOp::Open, path)) return io_fail(*fault);
    // The root of the path ("C:\", "\\server\share\") is where the walk starts; no link is above it.
    const Path start = path.has_root_path() ? path.root_path() : Path(L".");
    // The start gets full access because it is itself the result when the path has no further
    // parts. FILE_FLAG_BACKUP_SEMANTICS is what Windows requires for a handle to a directory.
    auto root = win32::open_path(start, FILE_TRAVERSE | FILE_LIST_DIRECTORY | READ_CONTROL, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, false);
    if (!root) return io_fail(root.error());
    // A relative path starts from an empty one, so a\b reports itself as a\b and not as .\a\b.
    Folder folder(root->release(), path.has_root_path() ? start : Path());
    std::vector<Path> parts;
    for (const Path& part : path.relative_path()) {
        if (part.empty() || part == L".") continue;  // what a trailing separator or ".\" leaves
        parts.push_back(part);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        auto next = open_directory_at(folder.native_handle(), parts[i].native(), folder.path() / parts[i],
                                      last ? FolderUse::Everything : FolderUse::PassThrough);
        if (!next) return io_fail(next.error());
        // The parent's handle is closed here, once the child that was opened relative to it
        // exists.
        folder = std::move(*next);
    }
    return folder;
}

// Splits a relative path into names for the calls by name: a\.\b gives a and b, and an empty path
// gives an empty list.
std::vector<std::string> names_of(const Path& relative) {
    std::vector<std::string> names;
    for (const Path& part : relative) {
        if (part.empty() || part == L".") continue;
        names.push_back(win32::exact_utf8_from_wide(part.native()));
    }
    return names;
}

IoResult<Folder> open_folder_at(const Folder& parent, std::string_view name, FolderUse use) {
    auto wide = plain_name(name);
    if (!wide) return io_fail(wide.error());
    Path path = parent.path_of(name);
    if (auto fault = injected_fault(FileOp::Open, path)) return io_fail(*fault);
    return open_directory_at(parent.native_handle(), *wide, std::move(path), use);
}

// FILE_CREATE fails when the name is taken, so success means that this call made the folder. The
// handle is not handed on; a caller that wants to work inside opens the folder with
// open_folder_at.
IoResult<void> create_folder_at(const Folder& parent, std::string_view name) {
    auto wide = plain_name(name);
    if (!wide) return io_fail(wide.error());
    if (auto fault = injected_fault(FileOp::CreateDir, parent.path_of(name))) return io_fail(*fault);
    auto made = win32::open_relative(parent.native_handle(), *wide, {FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE});
    if (!made) return io_fail(made.error());
    return {};
}

IoResult<void> create_private_folder_at(const Folder& parent, std::string_view name) {
    // Folders made in the user's profile inherit its permissions, which keep it private.
    return create_folder_at(parent, name);
}

Path path_through(const Folder& folder) { return folder.path(); }

std::size_t held_components(const Path&) { return 0; }

// The name is only checked, not widened, because info_at takes it as narrow text.
IoResult<FileInfo> status_at(const Folder& parent, std::string_view name) {
    if (!is_plain_name(name)) return io_fail(win32::not_a_name_error());
    if (auto fault = injected_fault(FileOp::Status, parent.path_of(name))) return io_fail(*fault);
    return detail::info_at(parent.native_handle(), std::string(name));
}

IoResult<std::vector<DirEntry>> list_folder(const Folder& folder) {
    if (auto fault = injected_fault(FileOp::List, folder.path())) return io_fail(*fault);
    // The listing gets a handle of its own, so the folder's stays as it is for the caller.
    auto listing = win32::reopen(folder.native_handle(), FILE_LIST_DIRECTORY);
    if (!listing) return io_fail(listing.error());
    return detail::list_open_folder(listing->release());
}

IoResult<File> open_read_at(const Folder& parent, std::string_view name) {
    auto wide = plain_name(name);
    if (!wide) return io_fail(wide.error());
    Path path = parent.path_of(name);
    if (auto fault = injected_fault(FileOp::Open, path)) return io_fail(*fault);
    // READ_CONTROL is added to the read access so that owner_of works on the returned File.
    auto opened = win32::open_relative(parent.native_handle(), *wide, {GENERIC_READ | READ_CONTROL, FILE_OPEN, 0});
    if (!opened) return io_fail(opened.error());
    return File(opened->release(), std::move(path));
}

// Fails when the name is taken, and the File can be written but not read back through this handle.
IoResult<File> create_new_at(const Folder& parent, std::string_view name) {
    auto wide = plain_name(name);
    if (!wide) return io_fail(wide.error());
    Path path = parent.path_of(name);
    if (auto fault = injected_fault(FileOp::Create, path)) return io_fail(*fault);
    auto made = win32::open_relative(parent.native_handle(), *wide,
                                     {GENERIC_WRITE | READ_CONTROL, FILE_CREATE, FILE_NON_DIRECTORY_FILE});
    if (!made) return io_fail(made.error());
    return File(made->release(), std::move(path));
}

// Both names are checked before anything is opened, and both lie in the same parent. The fault
// seam is given the target's path, not the source's.
IoResult<void> rename_noreplace_at(const Folder& parent, std::string_view from, std::string_view to) {
    auto source = plain_name(from);
    if (!source) return io_fail(source.error());
    auto target = plain_name(to);
    if (!target) return io_fail(target.error());
    if (auto fault = injected_fault(FileOp::Rename, parent.path_of(to))) return io_fail(*fault);
    auto entry = entry_for_change(parent, *source);
    if (!entry) return io_fail(entry.error());
    return win32::rename_open_item(entry->get(), parent.native_handle(), *target, false);
}

IoResult<void> remove_file_at(const Folder& parent, std::string_view name) { return remove_entry(parent, name, false); }

IoResult<void> remove_folder_at(const Folder& parent, std::string_view name) { return remove_entry(parent, name, true); }

// Copies from the current position of both files to the end of the source; nothing is rewound or
// flushed, and after a failure the target keeps what was already written. A source of 2.5 MiB
// takes pieces of 1048576, 1048576 and 524288 bytes, then a read of 0 ends the loop.
IoResult<std::uint64_t> copy_file_contents(File& from, File& to) {
    std::vector<std::byte> buffer(kCopyPiece);
    std::uint64_t total = 0;
    for (;;) {
        // Asked again for each piece, so a hook can make a copy fail halfway through.
        if (auto fault = injected_fault(FileOp::Read, from.path())) return io_fail(*fault);
        if (auto fault = injected_fault(FileOp::Write, to.path())) return io_fail(*fault);
        DWORD read = 0;
        if (!::ReadFile(from.native_handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
            // The end of the file may come as this error or as a successful read of 0 bytes; both
            // are a normal finish.
            if (::GetLastError() == ERROR_HANDLE_EOF) return total;
            return last_error();
        }
        if (read == 0) return total;
        std::span<const std::byte> rest(buffer.data(), read);
        while (!rest.empty()) {
            DWORD written = 0;
            if (!::WriteFile(to.native_handle(), rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr))
                return last_error();
            // A write that succeeds with 0 bytes would leave rest unchanged and the loop would
            // never end.
            if (written == 0) return io_fail(make_io_error(IoErrorKind::Other, "failed to write whole buffer"));
            rest = rest.subspan(written);
        }
        total += read;
    }
}

// The system has no call that starts writing a file back without waiting; the flush does it all.
void start_write_back(File&) {}

// The faults of all files are asked first, so an injected one leaves every file unflushed. A real
// failure stops at that file and leaves the later ones unflushed.
IoResult<void> flush_files(std::span<File* const> files) {
    for (File* file : files)
        if (auto fault = injected_fault(FileOp::Flush, file->path())) return io_fail(*fault);
    // The folder move's staged copies come here opened again for reading only.
    for (File* file : files)
        if (auto flushed = win32::flush_handle(file->native_handle()); !flushed) return flushed;
    return {};
}

}  // namespace kb::fs
