#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/known_folders.hpp"

namespace kb::known_folders {

namespace {

Result<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(result) || !path) {
        ::CoTaskMemFree(path);
        return fail("unknown path");
    }
    std::filesystem::path folder(path);
    ::CoTaskMemFree(path);
    return folder;
}

}  // namespace

Result<std::filesystem::path> roaming_app_data() { return known_folder(FOLDERID_RoamingAppData); }

Result<std::filesystem::path> documents() { return known_folder(FOLDERID_Documents); }

// The registry lives in the system on Windows; the folder is that of the roaming app data.
Result<std::filesystem::path> user_config() { return known_folder(FOLDERID_RoamingAppData); }

}  // namespace kb::known_folders
