/*
 * Inspects scanned plug-in entries and past installation records and turns what stands out into a
 * list of issues. One pass over the entries reports problems of single entries and at the same
 * time collects paths by name and format; groups of two or more then become duplicate issues, and
 * last the files of completed installations are looked up on disk. Folder membership is decided on
 * path components as text, while bundle and missing-file checks ask the file system.
 */
#include "catalog/library_health.hpp"

#include <map>

#include "catalog/catalog_matching.hpp"
#include "model/utf8.hpp"
#include "platform/fs.hpp"
#include "scanner/entry_names.hpp"

namespace kb::catalog {

namespace {

// The spelling matters: is_outside_saved_folders compares it exactly with the format stored in a
// profile, and it is also part of the duplicate key and of issue titles.
const char* format_text(PluginFormat format) {
    switch (format) {
        case PluginFormat::Vst2: return "Vst2";
        case PluginFormat::Vst3: return "Vst3";
        case PluginFormat::Clap: return "Clap";
        case PluginFormat::Unknown: return "Unknown";
    }
    // Reached only when the value is none of the listed enumerators, which a cast can produce.
    return "Unknown";
}

LibraryIssue issue(const char* code, const char* severity, std::string title, const char* detail,
                   std::vector<std::string> paths) {
    return LibraryIssue{code, severity, std::move(title), detail, std::move(paths)};
}

// Both characters count on every platform, so that paths in either style can be compared as text.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Exactly two characters, an ASCII letter and a colon; "C:\" as a whole is not a drive, its first
// two characters are.
bool is_drive(std::string_view part) {
    return part.size() == 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// The components of a path written for either system: `\` and `/` both separate, a drive
// ("C:") and a leading separator (the root) are components of their own, and a trailing
// separator, repeated separators and inner "." components do not count.
std::vector<std::string> path_parts(std::string_view path) {
    // As an example, "C:\Plugins\\VST3\" gives "C:", "\", "Plugins", "VST3", and "/usr/./lib"
    // gives "\", "usr", "lib".
    std::vector<std::string> parts;
    std::size_t i = 0;
    if (is_drive(path.substr(0, 2))) {
        parts.emplace_back(path.substr(0, 2));
        i = 2;
    }
    // The root is always stored as a backslash, whichever separator was written, so "/a" and "\a"
    // give equal parts. Without this part "/a" and the relative "a" would look the same.
    if (i < path.size() && is_separator(path[i])) parts.emplace_back("\\");
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i])) ++i;
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end])) ++end;
        std::string_view part = path.substr(i, end - i);
        // The part is empty when only separators were left, as after the last name in "a/b/".
        if (!part.empty() && part != ".") parts.emplace_back(part);
        i = end;
    }
    return parts;
}

// Only a VST3 entry that is a folder on disk can be incomplete. A single-file plug-in, a path that
// cannot be converted or one whose status cannot be read gives false, so no warning rests on a
// failed lookup of the entry itself.
bool is_incomplete_bundle(const PluginEntry& entry) {
    if (entry.format != PluginFormat::Vst3) return false;
    auto path = fs::path_from_utf8(entry.path);
    if (!path) return false;
    auto bundle = fs::status(*path);
    if (!bundle || !bundle->is_directory()) return false;
    auto contents = fs::status(*path / "Contents");
    // A plain file called Contents counts as missing too.
    return !contents || !contents->is_directory();
}

// An entry is outside only if its format has at least one enabled profile and none of those
// folders contains it. Without such a profile the answer is false, because there is nothing to be
// outside of.
bool is_outside_saved_folders(const PluginEntry& entry, const std::vector<DestinationProfile>& profiles) {
    bool any_folder = false;
    for (const auto& profile : profiles) {
        if (!profile.enabled || profile.format != format_text(entry.format)) continue;
        any_folder = true;
        if (path_lies_under(entry.path, profile.path)) return false;
    }
    return any_folder;
}

}  // namespace

// Compares whole components, so "C:\VST3\a.vst3" does not lie under "C:\VST", while a plain prefix
// test would say it does. A path lies under itself, and a folder without components contains every
// path.
bool path_lies_under(const std::string& path, const std::string& folder) {
    auto inner = path_parts(path);
    auto outer = path_parts(folder);
    if (outer.size() > inner.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i) {
        // A drive letter ("C:") matches in either case; names are compared exactly.
        bool is_drive_part = i == 0 && is_drive(outer[i]);
        if (is_drive_part ? !scanner::equals_ignore_ascii_case(outer[i], inner[i]) : outer[i] != inner[i]) return false;
    }
    return true;
}

// A status lookup that fails counts as missing. The result has a value when the file is gone, so
// the caller can collect the path directly.
std::optional<std::string> missing_recorded_file(const InstallationRecord& record, const std::string& relative_path) {
    auto root = fs::path_from_utf8(record.destination_root);
    auto relative = fs::path_from_utf8(relative_path);
    // Text that names no path names no file on disk either.
    if (!root || !relative) return utf8::lossy(record.destination_root + "/" + relative_path);
    fs::Path joined = *root / *relative;
    if (fs::status(joined)) return std::nullopt;
    return fs::path_text(joined);
}

std::vector<LibraryIssue> diagnose_library_health(const std::vector<PluginEntry>& entries,
                                                  const std::vector<DestinationProfile>& profiles,
                                                  const std::vector<InstallationRecord>& history) {
    std::vector<LibraryIssue> issues;
    // Groups keep the order of their first entry, so duplicate issues come out stably.
    std::vector<std::vector<std::string>> groups;
    // Maps a name-and-format key to an index in groups. The map sorts by key, which is why the
    // paths live in the separate vector.
    std::map<std::string, std::size_t> group_of_key;

    for (const auto& entry : entries) {
        const std::string path = utf8::lossy(entry.path);
        const std::string name_key = normalize_plugin_name(entry.display_name);
        // A name without ASCII letters or digits says nothing about identity: such entries
        // are never grouped as duplicates by that empty key.
        if (!name_key.empty()) {
            // The format is part of the key, so the VST2 and VST3 builds of one plug-in are not
            // duplicates of each other.
            std::string key = name_key + ":" + format_text(entry.format);
            // The current size is the index the new group will get: the first key gets 0, the next
            // new one 1. For a known key emplace changes nothing and returns the existing element,
            // so a group is appended only when added is true.
            auto [it, added] = group_of_key.emplace(key, groups.size());
            if (added) groups.emplace_back();
            groups[it->second].push_back(path);
        }
        // The checks from here on are independent of each other, so one entry can raise several
        // issues.
        if (entry.architecture == Architecture::Unknown) {
            issues.push_back(issue("unknown-architecture", "notice", "Architecture not determined",
                                   "Kestrelbloom could not determine the plugin's CPU type from this file. This is "
                                   "informational; the file was scanned safely and no change is needed unless the "
                                   "plugin fails to load.",
                                   {path}));
        }
        if (entry.status == "unknown") {
            issues.push_back(issue("not-in-catalog", "notice", "Not recognized yet: " + entry.display_name,
                                   "This appears to be a plugin, but it does not currently match a Kestrelbloom "
                                   "catalog record. It will remain in your private library.",
                                   {path}));
        }
        if (is_incomplete_bundle(entry)) {
            issues.push_back(issue("incomplete-bundle", "warning", "Possibly incomplete VST3 bundle: " + entry.display_name,
                                   "The .vst3 folder is missing its expected Contents folder. Reinstalling from the "
                                   "official package may be necessary.",
                                   {path}));
        }
        if (is_outside_saved_folders(entry, profiles)) {
            issues.push_back(issue("outside-saved-folder", "warning",
                                   std::string("Outside your saved ") + format_text(entry.format) +
                                       " folders: " + entry.display_name,
                                   "The plugin was found in a different location than the folders currently saved "
                                   "for this format. Nothing will be moved automatically.",
                                   {path}));
        }
    }

    // This has to wait until all entries are seen, since a later entry can still join an early
    // group. The paths are moved out, so groups must not be read afterwards.
    for (auto& paths : groups) {
        if (paths.size() < 2) continue;
        issues.push_back(issue("duplicate-plugin", "warning", "Possible duplicate plugin",
                               "Multiple files have the same normalized plugin name and format. Review the locations "
                               "before removing anything.",
                               std::move(paths)));
    }

    for (const auto& record : history) {
        // Records with another status are skipped, as their copied list is not taken as a promise
        // of files on disk.
        if (record.status != "completed") continue;
        std::vector<std::string> missing;
        for (const auto& relative : record.copied) {
            if (auto gone = missing_recorded_file(record, relative)) missing.push_back(std::move(*gone));
        }
        // One issue is raised for each record, carrying all its missing paths, rather than one for
        // each file.
        if (!missing.empty()) {
            issues.push_back(issue("missing-installed-file", "warning", "Files missing from a recorded installation",
                                   "One or more files recorded by Kestrelbloom are no longer present. A companion "
                                   "library may have been moved or removed.",
                                   std::move(missing)));
        }
    }
    return issues;
}

}  // namespace kb::catalog
