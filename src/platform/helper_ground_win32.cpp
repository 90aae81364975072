/*
 * Takes the plug-in roots from the system's known folders and builds the record folder below
 * ProgramData. own_folder makes one level with an administrators-only descriptor and then has
 * owned_by_the_system check the result, whether the folder is new or was there before.
 * helper_record_folder repeats this from the top down and stops at the first level that fails, so
 * nothing is made below a refused folder.
 */
#include "platform/helper_ground.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <array>
#include <optional>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/win32_files.hpp"

namespace kb::helper_ground {

namespace {

// Administrators and the system.
constexpr std::array<std::string_view, 2> kSystemOwners{"S-1-5-32-544", "S-1-5-18"};

// Only administrators and the system may change the folder; what is made in it inherits that.
constexpr const wchar_t* kAdministratorsOnly = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

bool owned_by_the_system(const fs::Path& folder) {
    // Backup semantics are needed to open a folder at all; the reparse-point flag opens a link
    // itself instead of its target, so the attribute test can see and refuse it.
    auto opened = win32::open_path(folder, READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, false);
    if (!opened) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened->get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // The owner is read from the same handle as the attributes, so both answers concern one
    // folder.
    auto owner = win32::owner_sid(opened->get());
    if (!owner) return false;
    for (std::string_view sid : kSystemOwners)
        if (*owner == sid) return true;
    return false;
}

// Gives nullopt on failure. The buffer must be freed with CoTaskMemFree whether or not the call
// succeeded, so the path is copied out first.
std::optional<fs::Path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<fs::Path> folder;
    if (SUCCEEDED(result) && path) folder = fs::Path(path);
    ::CoTaskMemFree(path);
    return folder;
}

// The folder `name` in `parent`, made for administrators only when missing; an existing one
// must belong to the system.
Result<fs::Path> own_folder(const fs::Path& parent, const std::wstring& name) {
    const fs::Path folder = parent / name;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, &descriptor, nullptr))
        return fail("Could not describe the elevated helper's own folder: " + io_error_text(make_windows_io_error(static_cast<int>(::GetLastError()))));
    // The descriptor takes effect only when CreateDirectoryW makes the folder; an existing folder
    // keeps its own permissions, hence the owner check below.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const BOOL made = ::CreateDirectoryW(folder.c_str(), &attributes);
    // Saved at once, because LocalFree may change the thread's last error.
    const DWORD error = made ? ERROR_SUCCESS : ::GetLastError();
    ::LocalFree(descriptor);
    // ERROR_ALREADY_EXISTS also comes back when a file has that name; owned_by_the_system then
    // refuses it for not being a folder.
    if (!made && error != ERROR_ALREADY_EXISTS)
        return fail("Could not make the elevated helper's own folder " + fs::path_text(folder) + ": " +
                    io_error_text(make_windows_io_error(static_cast<int>(error))));
    if (!owned_by_the_system(folder))
        return fail("The elevated helper's own folder " + fs::path_text(folder) + " may be changed by others; it is not used.");
    return folder;
}

}  // namespace

// Empty because the roots here come from known folders and no setting file is read.
fs::Path helper_settings_folder() { return {}; }

std::vector<fs::Path> helper_protected_roots() {
    std::vector<fs::Path> roots;
    for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86}) {
        auto folder = known_folder(*id);
        if (!folder) continue;
        // Where they lie only administrators may change, and what they may hold is the system's
        // own permissions' business; the owner is not asked (the installer service owns them).
        auto canonical = fs::canonical(*folder);
        if (!canonical) continue;
        // Both ids can name the same folder, as in a 32-bit process, and it is then listed once.
        bool known = false;
        for (const auto& root : roots) known = known || root == *canonical;
        if (!known) roots.push_back(std::move(*canonical));
    }
    return roots;
}

Result<fs::Path> helper_record_folder(const fs::Owner& owner) {
    const std::string& user = owner.sid;
    // The SID becomes a folder name, so only "S", "-" and digits may occur: "S-1-5-18" passes,
    // while a backslash or dot is refused and the name cannot lead out of the parent. It also
    // makes the character-by-character widening below exact, as all are ASCII.
    if (!user.starts_with("S-1-") || user.find_first_not_of("S-0123456789") != std::string::npos)
        return fail("The elevated helper's user is unknown.");
    auto program_data = known_folder(FOLDERID_ProgramData);
    if (!program_data) return fail("The elevated helper's state folder is unavailable.");
    fs::Path folder = *program_data;
    for (const std::wstring name : {std::wstring(L"Kestrelbloom Manager"), std::wstring(L"helper"),
                                    std::wstring(user.begin(), user.end())}) {
        auto made = own_folder(folder, name);
        if (!made) return fail(made.error());
        // The checked folder becomes the parent of the next name, so the order of the list is the
        // nesting order.
        folder = std::move(*made);
    }
    return folder;
}

}  // namespace kb::helper_ground
