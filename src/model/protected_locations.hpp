#pragma once
// Plug-in folders that only an administrator may change: those within the program-files
// folders. Evaluated afresh at every call; nothing is cached.
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

// The canonical folders of ProgramFiles, then ProgramFiles(x86); an unset or unresolvable
// variable contributes nothing. Only for deciding whether to ask for elevation: the elevated
// helper takes its roots from its own ground (helper_ground::helper_protected_roots).
std::vector<fs::Path> protected_plugin_roots();

// The canonical location of a path that may not exist yet: its longest existing ancestor made
// canonical, the missing names appended as given. Creates nothing.
Result<fs::Path> resolve_plugin_location(const fs::Path& path);

// True when the root's components begin the location's (equal counts), compared exactly.
bool location_within_root(const fs::Path& location, const fs::Path& root);
bool location_within_any_root(const fs::Path& location, const std::vector<fs::Path>& roots);

// Whether any path lies within a root; every path is resolved, the first failure returned.
Result<bool> any_path_in_protected_roots(const std::vector<std::string>& paths, const std::vector<fs::Path>& roots);

// The host command's answer: false for every path in an elevated process, else one answer per
// path in order, the first resolution failure failing the whole call.
Result<std::vector<bool>> protected_plugin_path_flags(const std::vector<std::string>& paths, bool process_elevated);

}  // namespace kb
