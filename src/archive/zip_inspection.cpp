/*
 * Judges a ZIP package from its records in passes that build on one another. The first pass turns
 * the archive into RecordedEntry values and fails at the first broken limit or entry that cannot
 * be opened; the second clears the safe path of entries that would meet on disk.
 * inspect_zip_archive then collects the bundle roots over all entries before it gives out roles,
 * because a folder may be listed ahead of the module that makes it a bundle. The recipe match and
 * the status come last, as they read the lists filled by the earlier passes.
 */
#include "archive/zip_inspection.hpp"

#include <algorithm>
#include <map>

#include "archive/archive_paths.hpp"
#include "archive/zip_reader.hpp"
#include "model/errors.hpp"
#include "model/utf8.hpp"
#include "platform/fs.hpp"

namespace kb::archive {

namespace {

constexpr const char* kPrimaryPlugin = "primary-plugin";
constexpr const char* kCompanionContent = "companion-content";
constexpr const char* kInstaller = "installer";
constexpr const char* kDirectory = "directory";
constexpr const char* kDocumentationOrResource = "documentation-or-resource";

// An empty safe_path marks the entry as refused, either because safe_zip_entry_path gave none or
// because the collision pass cleared it. The name stays as the archive gives it, for reports.
struct RecordedEntry {
    std::string name;
    std::uint64_t size = 0;
    bool is_directory = false;
    std::optional<std::string> safe_path;
};

// Tests before it adds, so a sum that would wrap sticks at the maximum and still exceeds a limit:
// UINT64_MAX - 1 plus 5 gives UINT64_MAX, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Reads the directory and records every entry under the limits (the inspection's first pass).
Result<std::vector<RecordedEntry>> read_entries(const std::string& path) {
    auto given = fs::path_from_utf8(path);
    if (!given) return fail("Could not open archive: " + describe_io_error(given.error()));
    auto file = fs::open_read(*given);
    if (!file) return fail("Could not open archive: " + describe_io_error(file.error()));
    auto end = read_zip_end(*file);
    if (!end) return fail("Could not read ZIP: " + zip_error_text(end.error()));
    // Tested on the end record, before the directory of a huge archive is read into memory.
    const ArchiveLimits limits;
    if (end->entry_count > limits.max_entries)
        return fail("ZIP contains more than " + std::to_string(limits.max_entries) + " entries.");
    auto archive = read_zip_directory(std::move(*file), *end);
    if (!archive) return fail("Could not read ZIP: " + zip_error_text(archive.error()));

    std::vector<RecordedEntry> recorded;
    recorded.reserve(archive->entries().size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        // The reader is dropped at once; opening is done for its checks. A faulty local header,
        // encryption, an unsupported method or unequal stored sizes in a single entry fails the
        // whole inspection.
        if (auto reader = archive->open_entry(i); !reader)
            return fail("Could not inspect ZIP entry: " + zip_error_text(reader.error()));
        const ZipEntry& entry = archive->entries()[i];
        // These are declared sizes. The sum is tested after each entry, so the walk stops at the
        // entry that crosses the limit.
        total = saturating_add(total, entry.uncompressed_size);
        if (total > limits.max_expanded_size) return fail("ZIP expands beyond the 2 GB safety limit.");
        if (limits.has_unsafe_ratio(entry.uncompressed_size, entry.compressed_size))
            return fail("ZIP entry has an unsafe compression ratio: " + utf8::visible(entry.name));
        recorded.push_back(RecordedEntry{entry.name, entry.uncompressed_size, entry.is_directory(),
                                         safe_zip_entry_path(entry)});
    }
    return recorded;
}

// Entries that would land on one item of the disk: extracted, one would take the other's
// place. Repeated folder entries make one folder and are fine.
void refuse_colliding_entries(std::vector<RecordedEntry>& recorded) {
    std::map<std::string, std::vector<std::size_t>> by_key;
    for (std::size_t i = 0; i < recorded.size(); ++i)
        if (recorded[i].safe_path) by_key[archive_disk_key(*recorded[i].safe_path)].push_back(i);
    for (const auto& [key, group] : by_key) {
        // No member of a group is preferred: with two folder entries and one file under one key,
        // all three lose their safe path. Entries that have none already take no part in the
        // grouping.
        if (group.size() < 2 ||
            std::all_of(group.begin(), group.end(), [&](std::size_t i) { return recorded[i].is_directory; }))
            continue;
        for (std::size_t i : group) recorded[i].safe_path.reset();
    }
}

bool ends_with_slash(const std::string& path) { return !path.empty() && (path.back() == '/' || path.back() == '\\'); }

}  // namespace

std::optional<std::set<std::string>> collect_entry_name_keys(const std::vector<std::string>& recipe_paths) {
    if (recipe_paths.empty()) return std::nullopt;
    std::set<std::string> keys;
    for (const auto& path : recipe_paths) {
        auto normalized = normalize_archive_path(path, false);
        // One refused path voids the whole recipe. Dropping just that path would leave a smaller
        // set of keys that could then count as a full match.
        if (!normalized) return std::nullopt;
        keys.insert(archive_path_key(*normalized));
    }
    return keys;
}

bool is_selected_safe_entry(const ArchiveEntry& entry, const std::optional<std::set<std::string>>& recipe_keys) {
    return entry.safe && recipe_keys && recipe_keys->contains(archive_path_key(entry.archive_path));
}

Result<ArchiveInspection> inspect_zip_archive(const std::string& path,
                                              const std::optional<std::vector<std::string>>& recipe_paths) {
    auto recorded = read_entries(path);
    if (!recorded) return fail(recorded.error());
    refuse_colliding_entries(*recorded);

    ArchiveInspection inspection;
    inspection.archive_path = path;
    for (const auto& entry : *recorded) inspection.total_uncompressed_size = saturating_add(inspection.total_uncompressed_size, entry.size);

    // Bundle roots, by archive key; the first module entry that names a root gives its display path.
    std::map<std::string, std::string> bundle_roots;
    for (const auto& entry : *recorded) {
        // Only a usable file can prove that a folder is a bundle; folder entries and metadata
        // files do not.
        if (!entry.safe_path || entry.is_directory || is_archive_metadata_path(*entry.safe_path)) continue;
        if (auto root = vst3_bundle_module_root(*entry.safe_path))
            bundle_roots.try_emplace(archive_path_key(*root), *root + "/");
    }
    // Keys of everything that counts as a plug-in: the bundle roots now, single plug-in entries
    // during the role pass. The recipe match looks its names up here.
    std::set<std::string> primary_keys;
    for (const auto& [key, display] : bundle_roots) {
        inspection.primary_candidates.push_back(display);
        primary_keys.insert(key);
    }

    std::set<std::string> roots_with_folder_entry;
    for (const auto& entry : *recorded) {
        // Starts with the default role and safe set; the branches below change only what differs.
        // Their order decides: an .exe inside a bundle counts as an installer, not as companion
        // content.
        ArchiveEntry out{entry.name, entry.size, entry.is_directory,
                         entry.is_directory ? kDirectory : kDocumentationOrResource, true};
        if (!entry.safe_path) {
            inspection.unsafe_paths.push_back(entry.name);
            out.safe = false;
            inspection.entries.push_back(std::move(out));
            continue;
        }
        const std::string& safe_path = *entry.safe_path;
        std::string key = archive_path_key(safe_path);
        auto split = split_vst3_bundle_path(safe_path);
        bool in_bundle = split && bundle_roots.contains(archive_path_key(split->root));
        if (is_archive_metadata_path(safe_path)) {
            // default role
        } else if (!entry.is_directory && (key.ends_with(".exe") || key.ends_with(".msi"))) {
            out.role = kInstaller;
            inspection.installer_candidates.push_back(entry.name);
        } else if (in_bundle) {
            // An empty rest means the path is the bundle root itself. Below the root, files become
            // companion content while folders keep the directory role.
            if (!split->rest.empty()) {
                if (!entry.is_directory) {
                    out.role = kCompanionContent;
                    inspection.companion_candidates.push_back(entry.name);
                }
            } else if (entry.is_directory) {
                out.role = kPrimaryPlugin;
                roots_with_folder_entry.insert(archive_path_key(split->root));
            } else {
                // A file and a bundle folder of the same name cannot both be written.
                out.role = kPrimaryPlugin;
                out.safe = false;
                inspection.unsafe_paths.push_back(entry.name);
            }
        } else if (split && (!split->rest.empty() || entry.is_directory)) {
            // inside a .vst3 folder that is no bundle: default role
        } else if (archive_path_format(safe_path, entry.is_directory)) {
            out.role = kPrimaryPlugin;
            inspection.primary_candidates.push_back(entry.name);
            primary_keys.insert(key);
        } else if (key.find(".instruments/") != std::string::npos || key.ends_with(".mse") ||
                   (entry.is_directory && key.ends_with(".instruments"))) {
            out.role = kCompanionContent;
            inspection.companion_candidates.push_back(entry.name);
        }
        inspection.entries.push_back(std::move(out));
    }

    // An archive may list a bundle's files without an entry for its folder. The added entry has
    // size 0 and lets a recipe that names the root select it.
    for (const auto& [key, display] : bundle_roots) {
        if (!roots_with_folder_entry.contains(key))
            inspection.entries.push_back(ArchiveEntry{display, 0, true, kPrimaryPlugin, true});
    }

    std::optional<std::set<std::string>> recipe_keys;
    if (recipe_paths) recipe_keys = collect_entry_name_keys(*recipe_paths);
    // Must follow the loop above, or roots without a folder entry of their own could not be
    // selected.
    for (const auto& entry : inspection.entries)
        if (is_selected_safe_entry(entry, recipe_keys)) inspection.selected_paths.push_back(entry.archive_path);

    bool recipe_match = false;
    if (recipe_keys) {
        std::set<std::string> selected_keys;
        bool names_a_plugin = false;
        for (const auto& selected : inspection.selected_paths) {
            std::string key = archive_path_key(selected);
            selected_keys.insert(key);
            if (primary_keys.contains(key)) names_a_plugin = true;
            if (!is_archive_metadata_path(selected)) {
                // Naming the module file inside a bundle counts as naming the plug-in, just as
                // naming the root does.
                if (auto root = vst3_bundle_module_root(selected); root && primary_keys.contains(archive_path_key(*root)))
                    names_a_plugin = true;
            }
        }
        // Every recipe key must be selected, and one of the selected paths must be a plug-in, so a
        // recipe that lists only documents does not match.
        bool all_found = std::all_of(recipe_keys->begin(), recipe_keys->end(),
                                     [&](const std::string& key) { return selected_keys.contains(key); });
        recipe_match = all_found && names_a_plugin;
    }

    // Being a set, it ends up as large as the candidate list only when every candidate has a
    // format and no two share one. One candidate each of two formats gives 2 and 2; two of the
    // same format give 1 and 2.
    std::set<PluginFormat> formats;
    for (const auto& candidate : inspection.primary_candidates)
        if (auto format = archive_path_format(candidate, ends_with_slash(candidate))) formats.insert(*format);

    bool has_recipe = recipe_paths && !recipe_paths->empty();
    // The first condition that holds wins. Unsafe paths and installers outrank even a full recipe
    // match, and a recipe that fails to match never falls through to the rule on formats, which
    // serves packages without a recipe.
    if (!inspection.unsafe_paths.empty()) {
        inspection.status = "unsafe-paths";
    } else if (!inspection.installer_candidates.empty()) {
        inspection.status = "needs-review";
    } else if (recipe_match) {
        inspection.status = "ready-for-plan";
    } else if (has_recipe) {
        inspection.status = "needs-review";
    } else if (!inspection.primary_candidates.empty() && formats.size() == inspection.primary_candidates.size()) {
        inspection.status = "ready-for-plan";
    } else {
        inspection.status = "needs-review";
    }
    return inspection;
}

}  // namespace kb::archive
