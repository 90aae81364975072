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
#include <optional>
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

}  // namespace kb::windows_path
