// Names of items in a folder, the same on every system: list_dir gives them in the system's own
// form as UTF-8 text where the system keeps UTF-16 and as the bytes themselves here.
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/fs.hpp"

namespace kb::fs {

// Windows keeps names in UTF-16, which a name's bytes do not name directly: fs_win32.cpp has
// these two there.
#ifndef _WIN32
Path entry_path(const Path& folder, std::string_view name) {
#ifdef _WIN32
    // Every name the system lists is UTF-8 here; other text (no listing gives it) takes U+FFFD
    // where it is ill-formed instead of the exception the path's own conversion throws.
    if (name.empty()) return folder / Path();
    const int size = static_cast<int>(name.size());
    std::wstring wide(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, name.data(), size, nullptr, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name.data(), size, wide.data(), static_cast<int>(wide.size()));
    return folder / Path(wide);
#else
    return folder / Path(std::u8string(name.begin(), name.end()));
#endif
}

std::string entry_name(const Path& path) {
    std::u8string name = path.filename().u8string();
    return std::string(name.begin(), name.end());
}
#endif

bool same_component(const Path& a, const Path& b) { return a.native() == b.native(); }

}  // namespace kb::fs
