// Names of items in a folder, the same on every system: list_dir gives them in the system's own
// form as UTF-8 text where the system keeps UTF-16 and as the bytes themselves here.
#include <string>

#include "platform/fs.hpp"

namespace kb::fs {

// Windows keeps names in UTF-16, which a name's bytes do not name directly: fs_win32.cpp has
// these two there.
#ifndef _WIN32
Path entry_path(const Path& folder, std::string_view name) {
    return folder / Path(std::u8string(name.begin(), name.end()));
}

std::string entry_name(const Path& path) {
    std::u8string name = path.filename().u8string();
    return std::string(name.begin(), name.end());
}
#endif

bool same_component(const Path& a, const Path& b) { return a.native() == b.native(); }

}  // namespace kb::fs
