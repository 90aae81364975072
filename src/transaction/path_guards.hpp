#pragma once
// Path guards of the install, undo, removal and backup code.
#include <string_view>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

// Refuses a path when any existing component is a link ("Plugin installation paths cannot
// contain links or junctions."). Each prefix of the path is examined without following a
// link at its end; a prefix that does not exist is passed over, so a path whose tail is yet
// to be made is fine. Any other failure to examine a prefix gives the describe_io_error text.
// `.` and `..` components are examined like names, not judged.
Status reject_links_in_path(const fs::Path& path);

// Refuses a folder path with a name the system does not reach as written (fs::is_misread_name):
// made through an open folder it would exist under a name no path could reach again. Touches
// no file.
Status reject_misread_folder_names(const fs::Path& path);

// A relative path kept in a plan or a record, read with Windows grammar (`\` and `/` both
// separate). Refused, with "Unsafe relative path: {}" and the text unchanged, when it has a
// root, a drive prefix (also the drive-relative `C:name`) or a `..` component; a `.`
// component is accepted. Returns the text as a native path, every `\` turned into `/`.
Result<fs::Path> check_relative_path(std::string_view relative);

// True when the components of `base` (empty ones passed over) begin `path`, bytes compared
// exactly: "Synth" is not inside "Syn"; equal paths count. The paths are taken as written.
bool starts_with_components(const fs::Path& path, const fs::Path& base);

// True when `path` lies inside `base` or equals it, judged on the canonical form of both
// (every link resolved) component by component, bytes compared exactly: "Synth" is not inside
// "Syn". False when either cannot be resolved (missing, no access).
bool canonical_path_starts_with(const fs::Path& path, const fs::Path& base);

}  // namespace kb
