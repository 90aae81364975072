#pragma once
// Ground the elevated helper trusts because no process of the user can write it: where its
// protected plug-in roots come from, and the folder where it keeps its own records. Neither is
// ever taken from the environment or from anything the application hands over.
#include <string>
#include <vector>

#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::helper_ground {

// The helper's protected roots, canonical. Windows: the program-files known folders, whatever
// the environment says. Here: the absolute paths listed, one a line, in the files of the
// setting folder (`helper_settings_folder() / "protected-plugin-roots"`); a line that is empty
// or starts with `#` is passed over. The folder and each file must belong to the helper's own
// account and be writable by nobody else, and a file must not be a link; anything else, and a
// missing folder, gives no roots (the helper then refuses work it cannot check). A root must be
// a folder of that account (root) that nobody else may write.
std::vector<fs::Path> helper_protected_roots();

// Where the setting folder lies, fixed when the program is built.
fs::Path helper_settings_folder();

// The helper's own folder for the records of `user`, made when missing: below the state folder fixed when the program is built here,
// below ProgramData on Windows. It and the folders above it that the helper makes belong to
// the helper's account and only it may change them; an existing one that does not, or a link,
// is refused.
Result<fs::Path> helper_record_folder(const fs::Owner& user);

}  // namespace kb::helper_ground
