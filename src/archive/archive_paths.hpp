#pragma once
// Path rules for ZIP entry names: the safe entry path (a name that can be written below a
// folder on Windows), the archive key that identifies an entry whatever its spelling, the
// plug-in format a path names, and the VST3 bundle and metadata tests. All are pure string
// functions on names made for Windows; nothing here touches the file system.
#include <optional>
#include <string>
#include <string_view>

#include "archive/zip_reader.hpp"
#include "model/plugin_format.hpp"

namespace kb::archive {

// The cleaned relative path of a name, `/`-separated, letter case kept; none when the name
// has a NUL, a Windows prefix or root, a `..` component, a component ending in a space or a
// full stop, holding a control or reserved character or naming a device (CON, NUL, COM1,
// LPT¹, CONOUT$, with any extension), or (for a file) no component at all.
// A folder with no component (`./`) gives the empty path.
std::optional<std::string> normalize_archive_path(std::string_view name, bool is_directory);

// The safe path of an entry: none for a Unix symbolic link, else normalize_archive_path of its name.
std::optional<std::string> safe_zip_entry_path(const ZipEntry& entry);

// `\` turned into `/`, empty and `.` components dropped, ASCII letters lower-cased.
std::string archive_path_key(std::string_view path);

// The key under which two safe paths land on one item of the disk: the archive key, compared
// as the file system compares names.
std::string archive_disk_key(std::string_view path);

// VST2 (a .dll file), VST3 (.vst3) or CLAP (a .clap folder, or a .clap file not inside one).
std::optional<PluginFormat> archive_path_format(std::string_view path, bool is_directory);

struct Vst3BundleSplit {
    std::string root;  // up to and including the first component ending with ".vst3"
    std::string rest;  // what follows it, empty when it is the last component
};

std::optional<Vst3BundleSplit> split_vst3_bundle_path(std::string_view path);

// The bundle root of a module path `root/Contents/<architecture>-win/name.vst3`, if it is one.
std::optional<std::string> vst3_bundle_module_root(std::string_view path);

// True for anything inside `__MACOSX` and for AppleDouble `._` files.
bool is_archive_metadata_path(std::string_view path);

}  // namespace kb::archive
