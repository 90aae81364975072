/*
 * Walks a folder tree, recognizes plug-ins by their extension and builds a complete entry for
 * each. scan_plugin_folder checks the path, has walk_named_folder collect the entries and then
 * sorts them; the walk hands each match to identify_named_plugin, which reads metadata,
 * architecture, digests and size. The path's text travels beside the filesystem path, so a scan's
 * stored paths begin with exactly what the caller gave. An I/O error on one item ends the whole
 * walk, and scan_plugin_folder then returns the error instead of a partial list.
 */
#include "scanner/plugin_scanner.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/name_rules.hpp"
#include "scanner/bundle_layout.hpp"
#include "scanner/entry_names.hpp"
#include "scanner/pe_header.hpp"
#include "scanner/plugin_digest.hpp"

namespace kb::scanner {

namespace {

// An unlisted machine value gives none rather than Unknown, which lets the caller go on to the
// hints in the path.
std::optional<Architecture> architecture_from_machine(std::uint16_t machine) {
    switch (machine) {
        case kMachineI386: return Architecture::X86;
        case kMachineAmd64: return Architecture::X64;
        case kMachineArm64:
        case kMachineArm64Ec: return Architecture::Arm64;
        default: return std::nullopt;
    }
}

// Everything but Clap gives "vst3", so the caller must rule out Vst2 first, as
// identify_named_plugin does.
std::string_view module_extension(PluginFormat format) { return format == PluginFormat::Clap ? "clap" : "vst3"; }

// The format a folder of this name has as a bundle, if it is one.
std::optional<PluginFormat> bundle_format(std::string_view name) {
    // A folder named Foo.dll is no bundle: it gets no format here and is walked like an ordinary
    // folder.
    auto extension = name_extension(name);
    if (!extension) return std::nullopt;
    if (equals_ignore_ascii_case(*extension, "vst3")) return PluginFormat::Vst3;
    if (equals_ignore_ascii_case(*extension, "clap")) return PluginFormat::Clap;
    return std::nullopt;
}

std::optional<PluginFormat> plugin_file_format(std::string_view name) {
    auto extension = name_extension(name);
    if (!extension || !fs::is_valid_utf8(*extension)) return std::nullopt;
    std::string lower = to_ascii_lower(*extension);
    if (lower == "dll") return PluginFormat::Vst2;
    if (lower == "vst3") return PluginFormat::Vst3;
    if (lower == "clap") return PluginFormat::Clap;
    return std::nullopt;
}

// Where the platform separates with a slash, a backslash is a legal character of a name and must
// not split it.
bool is_separator(char c) { return c == '/' || (fs::Path::preferred_separator == '\\' && c == '\\'); }

// An entry's path as text is the scanned folder's text with the names as listed joined the way
// the system joins them, so every name is kept exactly as it is on disk.
std::string joined_text(const std::string& folder, std::string_view name) {
    // A root such as / already ends in a separator; adding another would put a doubled one into
    // every path below it.
    if (folder.empty() || is_separator(folder.back())) return folder + std::string(name);
    return folder + static_cast<char>(fs::Path::preferred_separator) + std::string(name);
}

std::vector<std::string> path_components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) ++end;
        // Empty pieces are dropped, so /a//b/ gives a and b, and doubled or trailing separators do
        // not affect the sort.
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string describe_scan_error(const ScanError& error) {
    if (const auto* missing = std::get_if<NotADirectory>(&error)) return "scan path is not a directory: " + missing->path;
    // The variant has two alternatives, so once the first is ruled out the IoError can be taken
    // directly.
    return "scan failed: " + io_error_text(std::get<IoError>(error));
}

std::string_view architecture_folder_name(Architecture architecture) {
    switch (architecture) {
        case Architecture::X86: return "x86-win";
        case Architecture::X64: return "x86_64-win";
        case Architecture::Arm64: return "arm64-win";
        case Architecture::Unknown: return {};
    }
    return {};
}

Architecture architecture_from_hints(const fs::Path& path) {
    const std::string text = to_ascii_lower(fs::path_text(path));
    // Searches the whole lowered path, parent folders included: /plugins/32bit/Foo.dll gives X86
    // through a folder above the file, and /64bit/x86/Foo.dll gives X64 because that test comes
    // first.
    auto contains = [&text](std::string_view hint) { return text.find(hint) != std::string::npos; };
    auto holds = [&path](std::string_view name) { return folder_contains_named_entry(path, name); };
    // The order matters: "x86_64" also contains "x86", and x64 is deliberately no hint.
    if (contains("x86_64") || contains("64bit") || contains("64-bit") || holds("x86_64-win")) return Architecture::X64;
    if (contains("arm64") || holds("arm64-win") || holds("arm64ec-win")) return Architecture::Arm64;
    if (contains("x86") || contains("32bit") || contains("32-bit") || holds("x86-win")) return Architecture::X86;
    return Architecture::Unknown;
}

namespace {

// Takes the text separately from the path because the walk has already joined it from the listed
// names. An error at any step returns no entry at all.
IoResult<PluginEntry> identify_named_plugin(const fs::Path& path, std::string text, PluginFormat format) {
    auto info = fs::status(path);
    if (!info) return io_fail(info.error());

    PluginEntry entry;
    std::string name = fs::entry_name(path);
    std::string_view stem = name_stem(name);
    // The entry's name has to be valid UTF-8, so a stem that is not gets a fixed label instead of
    // altered characters.
    entry.display_name = fs::is_valid_utf8(stem) ? std::string(stem) : "Unknown plugin";

    std::optional<Architecture> architecture;
    // Only a regular file has a header to read. A recognized machine value outranks the path, so
    // 0xAA64 gives Arm64 even below a folder named x86; bundles and files without a usable value
    // fall back to the hints.
    if (info->is_regular()) {
        if (auto machine = read_pe_machine(path)) architecture = architecture_from_machine(*machine);
    }
    entry.architecture = architecture ? *architecture : architecture_from_hints(path);

    // A bundle's single module is digested from the same read as the bundle's tree.
    std::optional<ModuleDigest> module;
    // The modules are looked up in the folder named after the architecture, so an Unknown one
    // leaves nothing to look in and the bundle gets a tree digest only.
    if (info->is_directory() && (format == PluginFormat::Vst3 || format == PluginFormat::Clap) &&
        entry.architecture != Architecture::Unknown) {
        std::vector<fs::Path> modules;
        auto collected = collect_bundle_modules(path, module_extension(format),
                                                architecture_folder_name(entry.architecture), false, modules);
        if (!collected) return io_fail(collected.error());
        // With no module or several there is no single file to stand for the bundle, and
        // module_sha256 is left unset.
        if (modules.size() == 1) module.emplace().path = std::move(modules.front());
    }

    // The metadata just read says file or folder, so the digest needs no second look.
    if (module) {
        Sha256 tree;
        if (auto fed = hash_folder_tree(path, tree, *module); !fed) return io_fail(fed.error());
        entry.sha256 = tree.finish_hex();
        // The walk feeds the module only if it meets the same path. When it did not, the module is
        // read once more on its own, so the entry gets its module digest either way.
        if (module->fed) {
            entry.module_sha256 = module->state.finish_hex();
        } else {
            auto module_digest = hash_plugin_sha256(module->path);
            if (!module_digest) return io_fail(module_digest.error());
            entry.module_sha256 = std::move(*module_digest);
        }
    } else {
        auto digest = hash_plugin_sha256(path, info->is_regular());
        if (!digest) return io_fail(digest.error());
        entry.sha256 = std::move(*digest);
    }

    entry.path = std::move(text);
    // A file's size comes from the metadata already read; a folder needs a separate pass over its
    // contents.
    if (info->is_regular()) {
        entry.file_size = info->size;
    } else {
        auto size = folder_size(path);
        if (!size) return io_fail(size.error());
        entry.file_size = *size;
    }
    entry.status = "recognized";
    entry.format = format;
    return entry;
}

IoResult<void> walk_named_folder(const fs::Path& folder, const std::string& folder_text, std::vector<PluginEntry>& entries) {
    // Depth first with an explicit stack, so a deeply nested folder cannot exhaust the
    // thread's stack; a subfolder is walked before the next entry of its parent.
    struct Level {
        fs::Path folder;
        std::string text;
        std::vector<fs::DirEntry> listing;
        std::size_t next = 0;
    };
    auto top = fs::list_dir(folder);
    if (!top) return io_fail(top.error());
    std::vector<Level> stack;
    stack.push_back(Level{folder, folder_text, std::move(*top)});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.listing.size()) {
            stack.pop_back();
            continue;
        }
        // Advancing the position now lets the parent resume after this item once a pushed
        // subfolder is done. The push may move the levels, so neither level nor item is used after
        // it.
        const fs::DirEntry& item = level.listing[level.next++];
        // Passing over links keeps the walk inside the folder and stops a link to a parent from
        // making it loop.
        if (item.type == fs::FileType::Symlink) continue;
        // A name no path reaches as written (`aux`, `nul.dll`, `Vendor.`) would open a device or
        // another item; it is passed over so that everything else is still listed.
        if (fs::is_misread_name(item.name)) continue;
        fs::Path child = fs::entry_path(level.folder, item.name);
        std::string child_text = joined_text(level.text, item.name);
        std::optional<PluginFormat> format;
        if (item.type == fs::FileType::Directory) {
            format = bundle_format(item.name);
            // Only a folder that is no bundle is entered. A bundle becomes one entry, so the
            // modules inside it are not listed as plug-ins of their own.
            if (!format) {
                auto listing = fs::list_dir(child);
                if (!listing) return io_fail(listing.error());
                stack.push_back(Level{std::move(child), std::move(child_text), std::move(*listing)});
                continue;
            }
        } else {
            format = plugin_file_format(item.name);
            if (!format) continue;
        }
        auto entry = identify_named_plugin(child, std::move(child_text), *format);
        if (!entry) return io_fail(entry.error());
        entries.push_back(std::move(*entry));
    }
    return {};
}

}  // namespace

IoResult<PluginEntry> identify_plugin(const fs::Path& path, PluginFormat format) {
    auto text = fs::path_to_utf8(path);
    if (!text) return io_fail(text.error());
    return identify_named_plugin(path, std::move(*text), format);
}

// Entries are appended as they are found, so after an error the vector still holds those added
// before it.
IoResult<void> walk_plugin_folder(const fs::Path& folder, std::vector<PluginEntry>& entries) {
    auto text = fs::path_to_utf8(folder);
    if (!text) return io_fail(text.error());
    return walk_named_folder(folder, *text, entries);
}

std::expected<std::vector<PluginEntry>, ScanError> scan_plugin_folder(const std::string& path) {
    auto root = fs::path_from_utf8(path);
    if (!root) return std::unexpected<ScanError>(root.error());
    auto info = fs::status(*root);
    // A failed status and a path that is not a folder give the same error, carrying the path as
    // the caller wrote it.
    if (!info || !info->is_directory()) return std::unexpected<ScanError>(NotADirectory{path});

    std::vector<PluginEntry> entries;
    if (auto walked = walk_named_folder(*root, path, entries); !walked) return std::unexpected<ScanError>(walked.error());

    // Sort on precomputed component lists: splitting once per entry keeps large scans cheap.
    std::vector<std::pair<std::vector<std::string>, std::size_t>> keys;
    keys.reserve(entries.size());
    // Each key carries its entry's index, so the sort moves small keys and the entries stay in
    // place until the end.
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(path_components(entries[i].path), i);
    // Comparing components keeps a folder's contents together: /p/A/Z.dll comes before
    // /p/A.b/Y.dll, although plain text order would reverse them because a dot sorts before a
    // slash. Equal paths stay in walk order.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<PluginEntry> sorted;
    sorted.reserve(entries.size());
    // Every index occurs once in the keys, so no entry is moved from twice.
    for (auto& key : keys) sorted.push_back(std::move(entries[key.second]));
    return sorted;
}

}  // namespace kb::scanner
