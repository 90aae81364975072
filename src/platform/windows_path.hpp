#pragma once
// Windows path grammar as pure string functions, for names made for Windows: archive entry
// names, setup file names, relative paths kept in plans and records. Nothing here touches the
// file system, and native paths of this machine are not parsed with it.
//
// A path is an optional prefix, an optional root separator, then components:
//
//   prefix          example                  parts
//   Disk            C:                       drive "C"
//   Unc             \\server\share           server, share
//   Verbatim        \\?\name                 name
//   VerbatimUnc     \\?\UNC\server\share     server, share (either may be empty)
//   VerbatimDisk    \\?\C:                   drive "C"
//   DeviceNs        \\.\COM1                 device name
//
// Both `\` and `/` separate components, except inside a verbatim (`\\?\`) path, where only
// `\` does and `/` is an ordinary character. A `\\` opening that names no server and share
// is no prefix: `\\server` alone is a rooted path with the name "server".
//
// Components: repeated separators and a trailing separator make no component. A `.` is kept
// as a current-folder component at the very start of a path with neither prefix nor root
// (`.`, `.\a`) and dropped everywhere else (`a\.\b`, `C:.\a`), except in verbatim paths,
// where every `.` is a component.
// A `..` is always a component; nothing is resolved against its parent.
//
// Every string_view handed out points into the text given, which must outlive it.
//
// The two functions at the end take native wide paths: they prepare paths for the Win32 layer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::windows_path {

enum class PrefixKind { Disk, Unc, Verbatim, VerbatimUnc, VerbatimDisk, DeviceNs };

struct Prefix {
    PrefixKind kind = PrefixKind::Disk;
    std::string_view text;   // the whole prefix as written, e.g. "\\\\server\\share" or "C:"
    std::string_view first;  // drive letter as written, server, verbatim name or device name
    std::string_view share;  // share of Unc and VerbatimUnc; empty otherwise

    bool is_verbatim() const {
        return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc || kind == PrefixKind::VerbatimDisk;
    }
    // Every prefix but a plain drive roots the path by itself.
    bool has_implicit_root() const { return kind != PrefixKind::Disk; }
};

enum class ComponentKind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct Component {
    ComponentKind kind = ComponentKind::Normal;
    // Prefix: the prefix as written. RootDir: the separator as written, or empty for the
    // root that a Unc or DeviceNs prefix implies. CurDir ".", ParentDir "..", Normal the name.
    std::string_view text;

    bool operator==(const Component&) const = default;
};

// `\` or `/`.
bool is_separator(char c);

// The prefix at the start of the path, if any.
std::optional<Prefix> parse_prefix(std::string_view path);

// True when the path starts at a root: a separator right after the prefix (or at the start),
// or any prefix other than a plain drive. `C:x` and `x\y` have none; `\x`, `C:\x`,
// `\\server\share` and every verbatim or device path have one.
bool has_root(std::string_view path);

// The components in order: Prefix, then RootDir, then CurDir, ParentDir and Normal ones.
// A verbatim prefix without a separator after it yields no RootDir component, although
// the path has a root.
std::vector<Component> components(std::string_view path);

// True for a name the system keeps for a device in every folder ("NUL", "com1.txt", "CON ").
bool is_reserved_device_name(std::wstring_view name);
// The same for a name as UTF-8 text.
bool is_reserved_device_name(std::string_view name);

// A full path in the long form the system's calls take beyond MAX_PATH: "C:\a" becomes
// "\\?\C:\a", "\\server\share\a" becomes "\\?\UNC\server\share\a". The long form turns
// off the system's own processing of the path, so it is done here as the system does it: `/`
// becomes `\`, repeated separators and `.` go, and `..` takes away the name before it (never
// the drive or share); a trailing separator stays. Where that processing would change more (a
// name ending in a dot or a space, a name kept for a device), and for every path that is not a
// full path from a drive or a share (relative, drive-relative, rooted without a drive, long
// already, device), the path comes back as it was, to be processed by the system.
std::wstring long_path_form(std::wstring_view path);

}  // namespace kb::windows_path
