#include "platform/win32_files.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win32_text.hpp"
#include "platform/windows_path.hpp"

namespace kb::win32 {

namespace {

// The system's code for a create that stopped at a symbolic link: the counterpart of ELOOP.
constexpr int kStoppedOnLink = 681;
// FileDispositionInfoEx, which the headers declare only for later targets than ours.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::unexpected<IoError> last_error() { return io_fail(last_io_error()); }

// The reparse tag of an open item; 0 when it is no reparse point.
IoResult<DWORD> reparse_tag(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0;
    // Without the tag, any reparse point counts as a link: refusing is the safe side.
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(handle, &data)) return last_error();
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? IO_REPARSE_TAG_SYMLINK : 0;
}

bool same_item(HANDLE a, HANDLE b) {
    auto first = info_of(a);
    auto second = info_of(b);
    return first && second && first->device == second->device && first->inode == second->inode;
}

// What opening a reparse point as itself found, judged. A link is refused; any other reparse
// point is opened again through, and kept only if that reached the same file (no link was put
// in its place meanwhile). Devices and pipes are refused.
template <class Reopen>
IoResult<Handle> judged(Handle opened, bool refuse_links, Reopen reopen) {
    if (::GetFileType(opened.get()) != FILE_TYPE_DISK) return io_fail(not_regular_error());
    if (!refuse_links) return opened;
    auto tag = reparse_tag(opened.get());
    if (!tag) return io_fail(tag.error());
    if (*tag == 0) return opened;
    if (is_link_tag(*tag)) return io_fail(link_error());
    auto through = reopen();
    if (!through) return io_fail(through.error());
    if (!same_item(opened.get(), through->get())) return io_fail(link_error());
    return std::move(*through);
}

// An empty name opens `root` itself again.
IoResult<Handle> nt_create(HANDLE root, const std::wstring& name, const RelativeOpen& request, bool as_itself) {
    if (name.size() > 32767 / sizeof(wchar_t)) return io_fail(not_a_name_error());
    UNICODE_STRING text{};
    text.Buffer = const_cast<wchar_t*>(name.data());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    NTSTATUS status = ::NtCreateFile(&handle, request.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io,
                                     nullptr, request.attributes, request.share, request.disposition,
                                     request.options | FILE_SYNCHRONOUS_IO_NONALERT | (as_itself ? FILE_OPEN_REPARSE_POINT : 0),
                                     nullptr, 0);
    if (!NT_SUCCESS(status)) return io_fail(io_error_from_status(status));
    return Handle(handle);
}

// Paths in the device namespace and the names kept for devices lead to pipes and devices, never
// files: refused before opening, as opening one may already act on it.
bool is_device_path(const std::wstring& path) {
    const std::size_t last = path.find_last_of(L"\\/:");
    const std::wstring_view name = std::wstring_view(path).substr(last == std::wstring::npos ? 0 : last + 1);
    if (windows_path::is_reserved_device_name(name)) return true;
    if (path.starts_with(L"\\\\.\\") || path.starts_with(L"//./")) return true;
    if (!path.starts_with(L"\\\\?\\")) return false;
    std::wstring_view rest = std::wstring_view(path).substr(4);
    bool drive = rest.size() >= 2 && rest[1] == L':';
    return !drive && !rest.starts_with(L"UNC\\");
}

IoResult<Handle> create_file(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
    HANDLE handle = ::CreateFileW(windows_path::long_path_form(path).c_str(), access | FILE_READ_ATTRIBUTES, kShareAll, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    return Handle(handle);
}

}  // namespace

IoError io_error_from_status(long status) { return io_error_from_code(::RtlNtStatusToDosError(status)); }

IoError link_error() {
    std::string message = system_message(kStoppedOnLink);
    if (message.empty()) message = "The create operation stopped after reaching a symbolic link.";
    return make_windows_io_error(kStoppedOnLink, std::move(message));
}

bool is_link_code(int code) { return code == kStoppedOnLink; }

IoError not_regular_error() { return make_io_error(IoErrorKind::InvalidInput, std::string(fs::kNotRegularFileText)); }

IoError not_a_name_error() { return io_error_from_code(ERROR_INVALID_NAME); }

IoResult<std::wstring> wide_name(std::string_view name) {
    auto wide = wide_from_exact_utf8(name);
    if (!wide) return io_fail(make_io_error(IoErrorKind::InvalidInput, std::string(fs::kInvalidPathText)));
    return std::move(*wide);
}

bool is_link_tag(DWORD tag) { return IsReparseTagNameSurrogate(tag); }

IoResult<Handle> open_relative(HANDLE root, const std::wstring& name, const RelativeOpen& request, bool refuse_links) {
    if (name.empty()) return io_fail(not_a_name_error());
    auto opened = nt_create(root, name, request, true);
    if (!opened) return opened;
    return judged(std::move(*opened), refuse_links, [&] {
        RelativeOpen again = request;
        again.disposition = FILE_OPEN;
        return nt_create(root, name, again, false);
    });
}

IoResult<Handle> reopen(HANDLE folder, ACCESS_MASK access) {
    return nt_create(folder, std::wstring(), {access, FILE_OPEN, FILE_DIRECTORY_FILE}, false);
}

IoResult<Handle> open_path(const fs::Path& path, DWORD access, DWORD disposition, DWORD flags, bool refuse_links) {
    const std::wstring& wide = path.native();
    if (is_device_path(wide)) return io_fail(not_regular_error());
    auto opened = create_file(wide, access, disposition, flags);
    if (!opened) return opened;
    const bool as_itself = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    return judged(std::move(*opened), as_itself && refuse_links, [&] {
        return create_file(wide, access, OPEN_EXISTING, flags & ~static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT));
    });
}

IoResult<fs::FileInfo> info_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(handle, &data)) return last_error();
    fs::FileInfo info;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        auto tag = reparse_tag(handle);
        if (tag && is_link_tag(*tag)) info.type = fs::FileType::Symlink;
    }
    if (info.type != fs::FileType::Symlink) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) info.type = fs::FileType::Directory;
        else if (::GetFileType(handle) == FILE_TYPE_DISK) info.type = fs::FileType::Regular;
    }
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.device = data.dwVolumeSerialNumber;
    info.inode = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    info.link_count = data.nNumberOfLinks;
    // 100-nanosecond ticks since 1601 to nanoseconds since 1970.
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
    info.modified_ns = (ticks - 116444736000000000LL) * 100;
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return last_error();
    info.changed_ns = (basic.ChangeTime.QuadPart - 116444736000000000LL) * 100;
    return info;
}

IoResult<void> flush_handle(HANDLE handle) {
    if (::FlushFileBuffers(handle)) return {};
    if (::GetLastError() != ERROR_ACCESS_DENIED) return last_error();
    Handle writable(::ReOpenFile(handle, GENERIC_WRITE, kShareAll, 0));
    if (!writable || !::FlushFileBuffers(writable.get())) return last_error();
    return {};
}

IoResult<void> delete_open_item(HANDLE handle) {
    // The POSIX way first: the name goes at once, even while others hold the file open, and
    // a read-only file goes as any other.
    FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                   FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
    if (::SetFileInformationByHandle(handle, kDispositionInfoEx, &posix, sizeof posix)) return {};
    FILE_DISPOSITION_INFO classic{TRUE};
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) return {};
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED) return io_fail(io_error_from_code(error));
    // The plain way refuses a read-only file, which unlink does not: the attribute is taken
    // away through a handle of its own and put back should the delete still fail.
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !(basic.FileAttributes & FILE_ATTRIBUTE_READONLY))
        return io_fail(io_error_from_code(error));
    Handle attributes(::ReOpenFile(handle, FILE_WRITE_ATTRIBUTES, kShareAll, FILE_FLAG_OPEN_REPARSE_POINT |
                                   FILE_FLAG_BACKUP_SEMANTICS));
    if (!attributes) return io_fail(io_error_from_code(error));
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(attributes.get(), FileBasicInfo, &writable, sizeof writable))
        return io_fail(io_error_from_code(error));
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) return {};
    const DWORD second = ::GetLastError();
    FILE_BASIC_INFO restored{};
    restored.FileAttributes = basic.FileAttributes;
    (void)::SetFileInformationByHandle(attributes.get(), FileBasicInfo, &restored, sizeof restored);
    return io_fail(io_error_from_code(second));
}

namespace {

// FileRenameInformationEx and its flags, which the headers do not declare.
constexpr auto kRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;

NTSTATUS rename_with(HANDLE item, HANDLE root, const std::wstring& name, FILE_INFORMATION_CLASS kind, ULONG flags) {
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFORMATION) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    // The first field is a BOOLEAN for the plain form and a ULONG of flags for the extended one.
    std::memcpy(buffer.data(), &flags, sizeof flags);
    info->RootDirectory = root;
    info->FileNameLength = static_cast<ULONG>(bytes);
    std::memcpy(info->FileName, name.data(), bytes);
    IO_STATUS_BLOCK io{};
    return ::NtSetInformationFile(item, &io, info, static_cast<ULONG>(buffer.size()), kind);
}

}  // namespace

IoResult<void> rename_open_item(HANDLE item, HANDLE root, const std::wstring& name, bool replace) {
    if (replace) {
        // The POSIX way replaces a file that others hold open, as rename does; file systems and
        // systems without it take the plain way.
        NTSTATUS status = rename_with(item, root, name, kRenameInformationEx, kRenameReplaceIfExists | kRenamePosixSemantics);
        if (NT_SUCCESS(status)) return {};
    }
    NTSTATUS status = rename_with(item, root, name, FileRenameInformation, replace ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) return io_fail(io_error_from_status(status));
    return {};
}

IoResult<std::string> owner_sid(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return io_fail(io_error_from_code(error));
    wchar_t* text = nullptr;
    BOOL converted = ::ConvertSidToStringSidW(owner, &text);
    error = converted ? ERROR_SUCCESS : ::GetLastError();
    std::string sid = converted ? lossy_utf8_from_wide(text) : std::string();
    ::LocalFree(text);
    ::LocalFree(descriptor);
    if (!converted) return io_fail(io_error_from_code(error));
    return sid;
}

}  // namespace kb::win32
