#include <windows.h>

#include <algorithm>

#include "platform/fault_seam.hpp"
#include "platform/file_mode.hpp"
#include "platform/fs.hpp"
#include "platform/win32_files.hpp"
#include "platform/win32_text.hpp"
#include "platform/windows_path.hpp"

namespace kb::fs {

namespace {

using win32::Handle;

constexpr DWORD kFolderFlags = FILE_FLAG_BACKUP_SEMANTICS;  // without it a folder does not open
constexpr DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT;
// The lock byte's offset is this times 2^32 (2^62): no file comes near it.
constexpr DWORD kLockByteHigh = 1u << 30;
// One system call moves at most this much; larger buffers go in several.
constexpr std::size_t kLargestPiece = 1u << 30;

std::unexpected<IoError> last_error() { return io_fail(win32::last_io_error()); }
std::unexpected<IoError> code_error(DWORD code) { return io_fail(win32::io_error_from_code(code)); }

std::optional<IoError> injected(FileOp op, const Path& path) { return detail::injected_fault(op, path); }

// The path as the system's calls take it: a full path in its long form, which MAX_PATH does not limit.
std::wstring system_path(const Path& path) { return windows_path::long_path_form(path.native()); }

File file_of(Handle handle, Path path) { return File(handle.release(), std::move(path)); }

// A file opened by path for reading or writing. Folders fail as CreateFileW fails them.
IoResult<File> open_with(const Path& path, DWORD access, DWORD disposition, bool follow, FileOp op) {
    if (auto fault = injected(op, path)) return io_fail(*fault);
    auto opened = win32::open_path(path, access, disposition, follow ? 0 : kNoFollow);
    if (!opened) return io_fail(opened.error());
    return file_of(std::move(*opened), path);
}

IoResult<File> truncated(IoResult<File> file) {
    if (!file) return file;
    if (auto emptied = file->truncate(0); !emptied) return io_fail(emptied.error());
    return file;
}

IoResult<FileInfo> status_with(const Path& path, DWORD flags) {
    if (auto fault = injected(FileOp::Status, path)) return io_fail(*fault);
    auto opened = win32::open_path(path, 0, OPEN_EXISTING, kFolderFlags | flags, false);
    if (!opened) return io_fail(opened.error());
    return win32::info_of(opened->get());
}

IoResult<void> make_dirs(const Path& path) {
    if (path.empty()) return {};
    DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
        return code_error(ERROR_ALREADY_EXISTS);
    }
    Path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto made = make_dirs(parent); !made) return made;
    }
    if (auto fault = injected(FileOp::CreateDir, path)) return io_fail(*fault);
    if (!::CreateDirectoryW(system_path(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return last_error();
    return {};
}

// Opens the item itself for deleting and checks that it is what the caller may delete.
IoResult<void> remove_item(const Path& path, bool folder) {
    if (auto fault = injected(FileOp::Remove, path)) return io_fail(*fault);
    auto opened = win32::open_path(path, DELETE, OPEN_EXISTING, kFolderFlags | kNoFollow, false);
    if (!opened) return io_fail(opened.error());
    auto info = win32::info_of(opened->get());
    if (!info) return io_fail(info.error());
    // As DeleteFileW refuses a folder and RemoveDirectoryW anything else; a link goes as a file.
    if (!folder && info->is_directory()) return code_error(ERROR_ACCESS_DENIED);
    if (folder && !info->is_directory()) return code_error(ERROR_DIRECTORY);
    return win32::delete_open_item(opened->get());
}

}  // namespace

Path name_path(std::string_view name) {
    if (auto wide = win32::wide_from_exact_utf8(name)) return Path(std::move(*wide));
    // Without MB_ERR_INVALID_CHARS each ill-formed sequence becomes U+FFFD.
    const int size = static_cast<int>(name.size());
    std::wstring wide(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, name.data(), size, nullptr, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name.data(), size, wide.data(), static_cast<int>(wide.size()));
    return Path(std::move(wide));
}

Path entry_path(const Path& folder, std::string_view name) { return folder / name_path(name); }

std::string entry_name(const Path& path) { return win32::exact_utf8_from_wide(path.filename().native()); }

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNoHandle; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = kNoHandle;
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    if (handle_ != kNoHandle) {
        ::CloseHandle(handle_);
        handle_ = kNoHandle;
    }
}

IoResult<std::size_t> File::read(std::span<std::byte> buffer) {
    if (auto fault = injected(FileOp::Read, path_)) return io_fail(*fault);
    DWORD done = 0;
    if (!::ReadFile(handle_, buffer.data(), static_cast<DWORD>(std::min(buffer.size(), kLargestPiece)), &done, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) return 0;
        return last_error();
    }
    return static_cast<std::size_t>(done);
}

IoResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    if (auto fault = injected(FileOp::Read, path_)) return io_fail(*fault);
    // A read at an offset moves a synchronous handle's position: it is put back, as pread leaves it.
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle_, LARGE_INTEGER{}, &position, FILE_CURRENT)) return last_error();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    BOOL read = ::ReadFile(handle_, buffer.data(), static_cast<DWORD>(std::min(buffer.size(), kLargestPiece)), &done, &at);
    DWORD error = read ? ERROR_SUCCESS : ::GetLastError();
    ::SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN);
    if (!read) {
        if (error == ERROR_HANDLE_EOF) return 0;
        return code_error(error);
    }
    return static_cast<std::size_t>(done);
}

IoResult<void> File::write_all(std::span<const std::byte> data) {
    if (auto fault = injected(FileOp::Write, path_)) return io_fail(*fault);
    while (!data.empty()) {
        DWORD done = 0;
        if (!::WriteFile(handle_, data.data(), static_cast<DWORD>(std::min(data.size(), kLargestPiece)), &done, nullptr))
            return last_error();
        if (done == 0) return io_fail(make_io_error(IoErrorKind::Other, "failed to write whole buffer"));
        data = data.subspan(done);
    }
    return {};
}

IoResult<void> File::flush() {
    if (auto fault = injected(FileOp::Flush, path_)) return io_fail(*fault);
    return win32::flush_handle(handle_);
}

IoResult<FileInfo> File::info() { return win32::info_of(handle_); }

IoResult<bool> File::try_lock_exclusive() {
    if (auto fault = injected(FileOp::Lock, path_)) return io_fail(*fault);
    // Locks on Windows also stop other handles' reads and writes of the range, so the lock
    // stands on one byte far past any file's end: every lock of the program takes that byte, so
    // two handles still exclude each other, while a file being written (a temporary file held
    // against the sweep of leftovers) stays readable to the program itself.
    OVERLAPPED at{};
    at.OffsetHigh = kLockByteHigh;
    if (::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    if (::GetLastError() == ERROR_LOCK_VIOLATION || ::GetLastError() == ERROR_IO_PENDING) return false;
    return last_error();
}

IoResult<void> File::seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return last_error();
    return {};
}

IoResult<void> File::truncate(std::uint64_t size) {
    // Sets the end without moving the position, as ftruncate does.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) return last_error();
    return {};
}

Dir::Dir(Dir&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNoHandle; }

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        if (handle_ != kNoHandle) ::CloseHandle(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = kNoHandle;
    }
    return *this;
}

Dir::~Dir() {
    if (handle_ != kNoHandle) ::CloseHandle(handle_);
}

namespace {

IoResult<File> open_in(HANDLE folder, const Path& folder_path, const std::string& name, const win32::RelativeOpen& request,
                       FileOp op) {
    const Path path = folder_path / name_path(name);
    if (auto fault = injected(op, path)) return io_fail(*fault);
    auto wide = win32::wide_name(name);
    if (!wide) return io_fail(wide.error());
    auto opened = win32::open_relative(folder, *wide, request);
    if (!opened) return io_fail(opened.error());
    return file_of(std::move(*opened), path);
}

// The entry `name` of the folder opened as itself, for renaming or deleting it.
IoResult<Handle> entry_for_change(HANDLE folder, const std::string& name) {
    auto wide = win32::wide_name(name);
    if (!wide) return io_fail(wide.error());
    return win32::open_relative(folder, *wide, {DELETE, FILE_OPEN, 0}, false);
}

}  // namespace

IoResult<File> Dir::open_read(const std::string& name) const {
    return open_in(handle_, path_, name, {GENERIC_READ | READ_CONTROL, FILE_OPEN, 0}, FileOp::Open);
}

IoResult<File> Dir::create_or_truncate(const std::string& name) const {
    return truncated(open_in(handle_, path_, name, {GENERIC_WRITE | READ_CONTROL, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE},
                             FileOp::Create));
}

IoResult<File> Dir::create_new(const std::string& name) const {
    return open_in(handle_, path_, name, {GENERIC_WRITE | READ_CONTROL, FILE_CREATE, FILE_NON_DIRECTORY_FILE}, FileOp::Create);
}

IoResult<FileInfo> Dir::status(const std::string& name) const {
    if (auto fault = injected(FileOp::Status, path_ / name_path(name))) return io_fail(*fault);
    return detail::info_at(handle_, name);
}

IoResult<void> Dir::rename_replace(const std::string& from, const std::string& to) const {
    if (auto fault = injected(FileOp::Rename, path_ / name_path(to))) return io_fail(*fault);
    // A rename moves the open file, not the name: two racers that both opened `from` would both
    // "succeed", the second renaming the first's result onto itself. Holding the entry without
    // delete sharing lets only one of them have it, as a POSIX rename of a name lets one win.
    auto wide_from = win32::wide_name(from);
    if (!wide_from) return io_fail(wide_from.error());
    auto entry = win32::open_relative(handle_, *wide_from, {DELETE, FILE_OPEN, 0, FILE_ATTRIBUTE_NORMAL,
                                                             FILE_SHARE_READ | FILE_SHARE_WRITE}, false);
    if (!entry) return io_fail(entry.error());
    auto target = win32::wide_name(to);
    if (!target) return io_fail(target.error());
    return win32::rename_open_item(entry->get(), handle_, *target, true);
}

IoResult<void> Dir::remove_file(const std::string& name) const {
    if (auto fault = injected(FileOp::Remove, path_ / name_path(name))) return io_fail(*fault);
    auto entry = entry_for_change(handle_, name);
    if (!entry) return io_fail(entry.error());
    auto info = win32::info_of(entry->get());
    if (!info) return io_fail(info.error());
    if (info->is_directory()) return code_error(ERROR_ACCESS_DENIED);
    return win32::delete_open_item(entry->get());
}

IoResult<std::vector<DirEntry>> Dir::list() const {
    if (auto fault = injected(FileOp::List, path_)) return io_fail(*fault);
    // Lists through a new handle of this same folder, never by its path again.
    auto listing = win32::reopen(handle_, FILE_LIST_DIRECTORY);
    if (!listing) return io_fail(listing.error());
    return detail::list_open_folder(listing->release());
}

IoResult<FileInfo> Dir::info() const { return win32::info_of(handle_); }

IoResult<Dir> open_dir_nofollow(const Path& path) {
    if (auto fault = injected(FileOp::Open, path)) return io_fail(*fault);
    auto opened = win32::open_path(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL, OPEN_EXISTING,
                                   kFolderFlags | kNoFollow);
    if (!opened) return io_fail(opened.error());
    auto info = win32::info_of(opened->get());
    if (!info) return io_fail(info.error());
    if (!info->is_directory()) return code_error(ERROR_DIRECTORY);
    return Dir(opened->release(), path);
}

IoResult<File> open_read(const Path& path) { return open_with(path, GENERIC_READ | READ_CONTROL, OPEN_EXISTING, true, FileOp::Open); }

IoResult<File> open_read_nofollow(const Path& path) {
    return open_with(path, GENERIC_READ | READ_CONTROL, OPEN_EXISTING, false, FileOp::Open);
}

IoResult<File> create_new(const Path& path) {
    return open_with(path, GENERIC_WRITE | READ_CONTROL, CREATE_NEW, false, FileOp::Create);
}

IoResult<File> create_or_truncate(const Path& path) {
    // A link at the name is taken away, never written through: what it points to stays as it is.
    auto seen = win32::open_path(path, 0, OPEN_EXISTING, kFolderFlags | kNoFollow, false);
    if (seen) {
        auto info = win32::info_of(seen->get());
        seen = Handle();
        if (info && info->is_symlink()) {
            if (auto removed = kb::fs::remove_file(path); !removed) return io_fail(removed.error());
        }
    }
    // Opened, then emptied: CREATE_ALWAYS would also drop the file's attributes.
    return truncated(open_with(path, GENERIC_WRITE | READ_CONTROL, OPEN_ALWAYS, false, FileOp::Create));
}

IoResult<File> create_or_truncate_through_link(const Path& path) {
    return truncated(open_with(path, GENERIC_WRITE | READ_CONTROL, OPEN_ALWAYS, true, FileOp::Create));
}

IoResult<File> open_read_write_create(const Path& path) {
    return open_with(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, OPEN_ALWAYS, false, FileOp::Create);
}

IoResult<FileInfo> status(const Path& path) { return status_with(path, 0); }

IoResult<FileInfo> symlink_status(const Path& path) { return status_with(path, kNoFollow); }

bool exists_nofollow(const Path& path) { return ::GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

namespace detail {

IoResult<std::vector<DirEntry>> list_open_folder(NativeHandle folder) {
    Handle owned(folder);
    std::vector<DirEntry> entries;
    // 8-byte aligned, as the entries inside are.
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    for (;;) {
        if (!::GetFileInformationByHandleEx(owned.get(), FileIdBothDirectoryInfo, buffer.data(),
                                            static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
            if (::GetLastError() == ERROR_NO_MORE_FILES) break;
            return last_error();
        }
        const auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
            std::wstring_view wide(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (wide != L"." && wide != L"..") {
                FileType type = FileType::Regular;
                // For a reparse point the entry carries its tag where extended attributes' size would be.
                if ((entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && win32::is_link_tag(entry->EaSize))
                    type = FileType::Symlink;
                else if (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    type = FileType::Directory;
                entries.push_back(DirEntry{win32::exact_utf8_from_wide(wide), type});
            }
            if (entry->NextEntryOffset == 0) break;
            bytes += entry->NextEntryOffset;
        }
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

IoResult<FileInfo> info_of_handle(NativeHandle handle) { return win32::info_of(handle); }

IoResult<FileInfo> info_at(NativeHandle folder, const std::string& name) {
    auto wide = win32::wide_name(name);
    if (!wide) return io_fail(wide.error());
    auto opened = win32::open_relative(folder, *wide, {0, FILE_OPEN, 0}, false);
    if (!opened) return io_fail(opened.error());
    return win32::info_of(opened->get());
}

}  // namespace detail

IoResult<std::vector<DirEntry>> list_dir(const Path& path) {
    if (auto fault = injected(FileOp::List, path)) return io_fail(*fault);
    auto opened = win32::open_path(path, FILE_LIST_DIRECTORY, OPEN_EXISTING, kFolderFlags, false);
    if (!opened) return io_fail(opened.error());
    return detail::list_open_folder(opened->release());
}

IoResult<void> create_dir(const Path& path) {
    if (auto fault = injected(FileOp::CreateDir, path)) return io_fail(*fault);
    if (!::CreateDirectoryW(system_path(path).c_str(), nullptr)) return last_error();
    return {};
}

IoResult<void> create_dirs(const Path& path) { return make_dirs(path); }

// A new folder inherits its parent's permissions; those of the user's profile, where the app
// data lies, already keep other users out.
IoResult<void> create_private_dir(const Path& path) { return create_dir(path); }

IoResult<void> create_private_dirs(const Path& path) { return make_dirs(path); }

IoResult<void> remove_file(const Path& path) { return remove_item(path, false); }

IoResult<void> remove_dir(const Path& path) { return remove_item(path, true); }

IoResult<void> rename_replace(const Path& from, const Path& to) {
    if (auto fault = injected(FileOp::Rename, to)) return io_fail(*fault);
    // By handle first, so that a target a reader holds open is still replaced where the system
    // can; MoveFileExW answers everything else with its own error.
    auto item = win32::open_path(from, DELETE, OPEN_EXISTING, kFolderFlags | kNoFollow, false);
    const Path folder = to.parent_path().empty() ? Path(L".") : to.parent_path();
    auto root = win32::open_path(folder, FILE_TRAVERSE, OPEN_EXISTING, kFolderFlags, false);
    if (item && root && to.has_filename() &&
        win32::rename_open_item(item->get(), root->get(), to.filename().native(), true))
        return {};
    item = Handle();
    if (!::MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

IoResult<void> hard_link(const Path& existing, const Path& link) {
    if (auto fault = injected(FileOp::HardLink, link)) return io_fail(*fault);
    if (!::CreateHardLinkW(system_path(link).c_str(), system_path(existing).c_str(), nullptr)) return last_error();
    return {};
}

IoResult<void> create_symlink(const Path& target, const Path& link) {
    Path resolved = target.is_absolute() ? target : link.parent_path() / target;
    DWORD attributes = ::GetFileAttributesW(system_path(resolved).c_str());
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    // The target is stored as it is written: only the link's own path takes the long form.
    if (!::CreateSymbolicLinkW(system_path(link).c_str(), target.c_str(), flags)) return last_error();
    return {};
}

IoResult<Path> canonical(const Path& path) {
    auto opened = win32::open_path(path, 0, OPEN_EXISTING, kFolderFlags, false);
    if (!opened) return io_fail(opened.error());
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(opened->get(), text.data(), static_cast<DWORD>(text.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return last_error();
        if (length < text.size()) {
            text.resize(length);
            break;
        }
        text.resize(length);
    }
    // The system answers in its long-path form; a path as the user writes it is wanted.
    if (text.starts_with(L"\\\\?\\UNC\\")) text = L"\\\\" + text.substr(8);
    else if (text.starts_with(L"\\\\?\\")) text = text.substr(4);
    return Path(std::move(text));
}

IoResult<void> flush_dir(const Path& folder) {
    // NTFS journals a folder's entries, and the renames that replace files write through; the
    // folder needs no flush of its own, only to be there.
    auto opened = win32::open_path(folder, 0, OPEN_EXISTING, kFolderFlags, false);
    if (!opened) return io_fail(opened.error());
    return {};
}

bool is_valid_utf8(std::string_view bytes) { return win32::wide_from_utf8(bytes).has_value(); }

IoResult<Path> path_from_utf8(std::string_view text) {
    auto wide = win32::wide_from_utf8(text);
    if (!wide) return io_fail(make_io_error(IoErrorKind::InvalidInput, std::string(kInvalidPathText)));
    return Path(std::move(*wide));
}

IoResult<std::string> path_to_utf8(const Path& path) {
    auto text = win32::utf8_from_wide(path.native());
    if (!text) return io_fail(make_io_error(IoErrorKind::InvalidInput, std::string(kInvalidPathText)));
    return std::move(*text);
}

std::string path_text(const Path& path) { return win32::lossy_utf8_from_wide(path.native()); }

// Windows keeps no POSIX mode: the read-only attribute stands for the write bits.
IoResult<std::uint32_t> file_permissions(const Path& path) {
    if (auto fault = injected(FileOp::Status, path)) return io_fail(*fault);
    DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    std::uint32_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) mode |= 0111;
    return mode;
}

IoResult<void> set_file_permissions(File& file, std::uint32_t permissions) {
    if (auto fault = injected(FileOp::Write, file.path())) return io_fail(*fault);
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file.native_handle(), FileBasicInfo, &basic, sizeof basic)) return last_error();
    DWORD attributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if ((permissions & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    // Zero leaves a time as it is; FILE_ATTRIBUTE_NORMAL stands for no attribute at all.
    FILE_BASIC_INFO changed{};
    changed.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    if (!::SetFileInformationByHandle(file.native_handle(), FileBasicInfo, &changed, sizeof changed)) return last_error();
    return {};
}

}  // namespace kb::fs
