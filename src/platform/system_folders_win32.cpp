#include "platform/system_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kb::system_folders {

namespace {

// Folders at a drive's root that the system keeps for itself, with all below them.
constexpr std::array<std::wstring_view, 3> kRootTrees{L"System Volume Information", L"$Recycle.Bin", L"Recovery"};

// A path as compared here: long-path prefix gone, backslashes only, no trailing separator.
std::wstring comparable(std::wstring text) {
    if (text.starts_with(L"\\\\?\\UNC\\")) text = L"\\\\" + text.substr(8);
    else if (text.starts_with(L"\\\\?\\")) text = text.substr(4);
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    while (text.size() > 1 && text.back() == L'\\') text.pop_back();
    return text;
}

// Names on Windows match whatever their case.
bool same(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool at_or_below(std::wstring_view path, std::wstring_view folder) {
    if (folder.empty() || path.size() < folder.size()) return false;
    if (!same(path.substr(0, folder.size()), folder)) return false;
    return path.size() == folder.size() || path[folder.size()] == L'\\';
}

void add_known(std::vector<std::wstring>& folders, const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) folders.push_back(comparable(path));
    ::CoTaskMemFree(path);
}

void add_environment(std::vector<std::wstring>& folders, const wchar_t* name) {
    wchar_t value[MAX_PATH + 1];
    DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) folders.push_back(comparable(std::wstring(value, length)));
}

// The Windows folder as the system itself knows it, and as the environment names it.
std::vector<std::wstring> windows_folders() {
    std::vector<std::wstring> folders;
    wchar_t path[MAX_PATH + 1];
    UINT length = ::GetSystemWindowsDirectoryW(path, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) folders.push_back(comparable(std::wstring(path, length)));
    length = ::GetWindowsDirectoryW(path, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) folders.push_back(comparable(std::wstring(path, length)));
    add_environment(folders, L"SystemRoot");
    add_environment(folders, L"WINDIR");
    return folders;
}

// Folders that hold the program and user folders plug-ins go in: refused themselves, but not
// what lies below them (Common Files\VST3, a user's own folders).
std::vector<std::wstring> folders_only() {
    std::vector<std::wstring> folders;
    add_known(folders, FOLDERID_ProgramFiles);
    add_known(folders, FOLDERID_ProgramFilesX86);
    add_known(folders, FOLDERID_ProgramFilesX64);
    add_known(folders, FOLDERID_ProgramFilesCommon);
    add_known(folders, FOLDERID_ProgramFilesCommonX86);
    add_known(folders, FOLDERID_ProgramFilesCommonX64);
    add_known(folders, FOLDERID_ProgramData);
    add_known(folders, FOLDERID_UserProfiles);
    add_environment(folders, L"ProgramFiles");
    add_environment(folders, L"ProgramFiles(x86)");
    add_environment(folders, L"ProgramW6432");
    add_environment(folders, L"CommonProgramFiles");
    add_environment(folders, L"CommonProgramFiles(x86)");
    add_environment(folders, L"CommonProgramW6432");
    add_environment(folders, L"ProgramData");
    return folders;
}

}  // namespace

bool is_operating_system_folder(const std::filesystem::path& canonical) {
    if (!canonical.is_absolute()) return false;
    if (!canonical.has_relative_path() || canonical.relative_path() == L".") return true;  // a drive or share root
    const std::wstring path = comparable(canonical.native());
    const std::wstring root = comparable(canonical.root_path().native());
    for (std::wstring_view tree : kRootTrees)
        if (at_or_below(path, root + L"\\" + std::wstring(tree))) return true;
    for (const std::wstring& tree : windows_folders())
        if (at_or_below(path, tree)) return true;
    for (const std::wstring& folder : folders_only())
        if (same(path, folder)) return true;
    return false;
}

}  // namespace kb::system_folders
