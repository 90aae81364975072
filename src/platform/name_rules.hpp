#pragma once
// Names and paths as the file system of this machine reads them.
//
// Whether two names or two paths name the same item: byte for byte here; on Windows as NTFS
// matches names, ordinally with each UTF-16 unit upper-cased by its simple mapping (what
// CompareStringOrdinal ignoring case does), never by Unicode's full case mapping (so final
// sigma matches sigma, and ß stays apart from ẞ). Every same-file, shared-file and same-name
// decision of the program goes through here.
#include <filesystem>
#include <string>
#include <string_view>

namespace kb::fs {

// Whether the file system takes names that differ only in letter case for one name.
#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

// The form under which two names (or texts of paths) are the same exactly when their forms are
// equal bytes: the text itself here; on Windows its upper-cased form. Text that is not UTF-8
// keeps its bytes.
std::string name_key(std::string_view text);
bool same_name(std::string_view a, std::string_view b);

// Two path texts as plans and records keep them, read with Windows grammar (`\` and `/` both
// separate; repeated and trailing separators and inner `.` components do not count): the same
// prefix kind and parts, the same root and the same names, each compared by same_name.
// Touches no file.
bool same_path_text(std::string_view a, std::string_view b);

// Whether two paths name the same file: same_path_text, or on Windows, where both exist and
// end in the same name, the same file identity (the folders spelled otherwise: a short name,
// a link).
bool same_file(std::string_view a, std::string_view b);
// The same for native paths of this machine: here the same bytes; on Windows the same
// components by same_name, or where both exist and end in the same name the same file
// identity.
bool same_native_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a path starts at a root of the machine and ends in a name: not relative, not a bare
// root, drive or share. On Windows read by the system's own grammar, long forms (`\\?\C:\x`)
// included.
bool is_absolute_with_name(const std::filesystem::path& path);

// The path in the form a user writes it: here the path itself; on Windows a long form of a
// drive or share path (`\\?\C:\x`, `\\?\UNC\server\share\x`) without its long prefix.
std::filesystem::path plain_form(const std::filesystem::path& path);

// A name that the system does not reach as written through a path, although a folder can hold
// it: nothing here; on Windows one ending in a dot or a space (a path drops them) or naming a
// device in every folder (CON, NUL, COM1, LPT¹, CONOUT$, with any extension). `.` and `..`
// are no names.
bool is_misread_name(std::string_view name);

// The name an item made through a path gets: the name itself here; on Windows the name without
// its trailing dots and spaces, which a path drops.
std::string name_as_kept(std::string_view name);

}  // namespace kb::fs
