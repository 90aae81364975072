/*
 * Decides whether one recorded installation may be uninstalled, and deletes no installed file
 * itself. The check goes from the history record to canonical file paths, then to other completed
 * records that share those files, and last to the restore package, whose contents must include
 * those of the installed files. Refusals that need just the history and path lookups come before
 * the package is staged or anything is hashed. Contents are matched by size and SHA-256, and two
 * separate byte budgets bound the reading of the package and of the installed files.
 */
#include "uninstall/managed_removal.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "model/errors.hpp"
#include "archive/archive_paths.hpp"
#include "model/install_records.hpp"
#include "model/install_records_json.hpp"
#include "model/json_reader.hpp"
#include "package_backups/package_backup_store.hpp"
#include "platform/sha256.hpp"
#include "transaction/path_guards.hpp"

namespace kb {

namespace {

constexpr std::string_view kHistoryFile = "install-history.json";
constexpr std::size_t kHashBlock = 65536;

// Equality compares both fields, so equal digests get equal hashes; a collision between different
// ones costs just one more comparison.
struct ContentHash {
    std::size_t operator()(const ContentDigest& content) const {
        return std::hash<std::string>()(content.sha256) ^ std::hash<std::uint64_t>()(content.size);
    }
};
using ContentSet = std::unordered_set<ContentDigest, ContentHash>;

std::string with_forward_slashes(std::string_view text) {
    // The path checks split at '/', so without this a recorded ..\x would count as a single part
    // and its ".." would go unseen.
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// A recorded path with forward slashes is unsafe when it is empty, holds a colon (a drive or
// a stream), is absolute, starts with "." or has ".." anywhere.
bool is_unsafe_receipt_path(std::string_view path) {
    if (path.empty() || path.find(':') != std::string_view::npos || path.front() == '/') return true;
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Parts are compared whole: "a/../b" is refused for its second part and "./a" for its
        // first, while ".cfg/a" and "a/./b" pass.
        std::string_view part = path.substr(start, end - start);
        if (part == ".." || (first && part == ".")) return true;
        first = false;
        start = end + 1;
    }
    return false;
}

template <class Reader>
Result<ContentDigest> hash_within_budget(Reader& reader, std::uint64_t& budget) {
    Sha256 hasher;
    ContentDigest content;
    std::vector<std::byte> buffer(kHashBlock);
    for (;;) {
        auto read = reader.read(buffer);
        if (!read) return fail(describe_io_error(read.error()));
        if (*read == 0) break;
        // Tested before the subtraction, because the unsigned budget would wrap round. With 100000
        // bytes left, a full block of 65536 leaves 34464 and a second full block is refused;
        // reading exactly what is left is allowed.
        if (budget < *read) return fail("The restore package exceeds the safety size limit.");
        budget -= *read;
        // A read may fill just part of the buffer, and the rest can still hold bytes of the block
        // before.
        hasher.update(std::span<const std::byte>(buffer.data(), *read));
        content.size += *read;
    }
    content.sha256 = to_hex(hasher.finish());
    return content;
}

// Every entry of the restore package, read within its budget, as the set of its file contents.
Result<ContentSet> read_restore_package(const fs::Path& staged_path) {
    auto file = fs::open_read(staged_path);
    if (!file) return fail(describe_io_error(file.error()));
    // The entry count is tested on the end record, before a directory of any size is read.
    auto end = archive::read_zip_end(*file);
    if (!end) return fail(describe_restore_zip_error(archive::zip_error_text(end.error())));
    if (end->entry_count > kRestoreZipEntryLimit) return fail("The restore ZIP contains too many entries.");
    auto zip = archive::read_zip_directory(std::move(*file), *end);
    if (!zip) return fail(describe_restore_zip_error(archive::zip_error_text(zip.error())));
    // The parsed directory is counted again, since the test above rests on the number the end
    // record states.
    if (zip->entries().size() > kRestoreZipEntryLimit) return fail("The restore ZIP contains too many entries.");

    ContentSet contents;
    std::uint64_t budget = kRemovalHashBudget;
    for (std::size_t index = 0; index < zip->entries().size(); ++index) {
        auto reader = zip->open_entry(index);
        if (!reader) return fail(zip_error_to_text(archive::zip_error_text(reader.error())));
        const auto& entry = zip->entries()[index];
        // This stands before directories are skipped, so that their names are held to the path
        // rule as well.
        if (!archive::safe_zip_entry_path(entry)) return fail("The restore ZIP contains an unsafe path or link.");
        if (entry.is_directory()) continue;
        auto content = hash_zip_entry_within_budget(*reader, budget);
        if (!content) return fail(content.error());
        // Entries with the same bytes collapse into one element. Names are not kept, so the later
        // comparison is by content alone.
        contents.insert(std::move(*content));
    }
    return contents;
}

}  // namespace

Result<ContentDigest> hash_file_within_budget(fs::File& file, std::uint64_t& budget) {
    return hash_within_budget(file, budget);
}

Result<ContentDigest> hash_zip_entry_within_budget(archive::ZipEntryReader& entry, std::uint64_t& budget) {
    return hash_within_budget(entry, budget);
}

namespace {

// Judged on the open file, so a file put at the name after an earlier read is hashed, not reused;
// a reused hash still counts against the budget.
Result<ContentDigest> hash_installed_file(fs::File& file, std::uint64_t& budget, HashMemo* memo) {
    if (!memo) return hash_file_within_budget(file, budget);
    // The memo is keyed by what the open handle reports. When that cannot be had, the file is
    // hashed without the memo and nothing is remembered.
    auto before = file.info();
    if (!before) return hash_file_within_budget(file, budget);
    if (auto known = memo->find(*before)) {
        if (budget < known->size) return fail("The restore package exceeds the safety size limit.");
        budget -= known->size;
        return ContentDigest{known->size, std::move(known->sha256)};
    }
    // The clock is read before hashing, and the file info on both sides of it, so the memo
    // receives the state before and after the read together with the hash.
    std::int64_t started = memo_clock_ns();
    auto content = hash_file_within_budget(file, budget);
    if (!content) return content;
    if (auto after = file.info()) memo->remember(*before, *after, started, MemoHash{content->size, content->sha256});
    return content;
}

using FileIdentities = std::set<std::pair<std::uint64_t, std::uint64_t>>;  // device and index

// The files the resolved paths name, or none when one of them cannot be looked at.
std::optional<FileIdentities> identities_of(const std::vector<fs::Path>& resolved) {
    FileIdentities identities;
    for (const auto& path : resolved) {
        auto info = fs::status(path);
        // A partial set would let a shared file slip through the filter built on it, so one failed
        // look gives up the whole set and the caller resolves all paths instead.
        if (!info) return std::nullopt;
        identities.insert({info->device, info->inode});
    }
    return identities;
}

// The recorded paths of another record that name one of `identities`, links followed: only
// those can resolve to a path of the set, and one look each is cheaper than resolving every
// path component by component. A path that names nothing is passed over, as the resolution
// passes it over.
std::vector<std::string> paths_naming_one_of(const std::vector<std::string>& copied, const fs::Path& canonical_folder,
                                             const FileIdentities& identities) {
    std::vector<std::string> named;
    for (const auto& recorded : copied) {
        auto relative = fs::path_from_utf8(with_forward_slashes(recorded));
        if (!relative) continue;
        auto info = fs::status(canonical_folder / *relative);
        if (info && identities.contains({info->device, info->inode})) named.push_back(recorded);
    }
    return named;
}

}  // namespace

Status reject_links_in_removal_path(const fs::Path& path) {
    fs::Path built;
    for (const fs::Path& component : path) {
        if (component.empty()) continue;
        // The path grows by one component per round, so /a/b/c is examined as /, /a, /a/b and
        // /a/b/c. Looking at the full path alone would follow a link in the middle without showing
        // it.
        built /= component;
        auto info = fs::symlink_status(built);
        if (!info) return fail(describe_io_error(info.error()));
        if (info->is_symlink()) return fail("A managed removal path contains a link or junction. No files were removed.");
    }
    return {};
}

Result<fs::Path> check_receipt_file(const fs::Path& canonical_folder, std::string_view recorded) {
    std::string relative = with_forward_slashes(recorded);
    if (is_unsafe_receipt_path(relative)) return fail("The managed install receipt contains an unsafe relative path.");
    auto relative_path = fs::path_from_utf8(relative);
    if (!relative_path) return fail("The managed install receipt contains an unsafe relative path.");
    // The folder must already be canonical: the link check below walks its components too, and the
    // containment test compares against it part by part.
    fs::Path path = canonical_folder / *relative_path;
    // This has to come before the canonical path is formed, because that resolves links and would
    // hide them.
    if (auto links = reject_links_in_removal_path(path); !links) return fail(links.error());
    auto canonical = fs::canonical(path);
    if (!canonical) return fail(describe_io_error(canonical.error()));
    auto info = fs::status(*canonical);
    // The folder itself also starts with its own components, so it is excluded separately.
    bool inside = canonical->compare(canonical_folder) != 0 && starts_with_components(*canonical, canonical_folder);
    if (!inside || !info || !info->is_regular()) {
        return fail("A managed install file is outside its recorded folder or no longer a regular file.");
    }
    return *canonical;
}

PathSet collect_path_set(const std::vector<fs::Path>& resolved_files) {
    // Paths that resolve to the same file become one element, which lets the caller spot
    // duplicates by comparing sizes.
    return PathSet(resolved_files.begin(), resolved_files.end());
}

bool resolve_recorded_paths(const std::vector<std::string>& copied, const fs::Path& canonical_folder,
                            const PathSet& path_set) {
    for (const auto& recorded : copied) {
        auto relative = fs::path_from_utf8(with_forward_slashes(recorded));
        if (!relative) continue;
        auto canonical = fs::canonical(canonical_folder / *relative);
        // One hit is enough, so the remaining paths are not resolved.
        if (canonical && path_set.contains(*canonical)) return true;
    }
    return false;
}

Status check_managed_removal(const fs::Path& app_data, std::string_view transaction_id, std::string_view restore_sha256,
                             HashMemo* memo) {
    // A missing history is an error here, not an empty history.
    auto text = fs::read_to_string(app_data / kHistoryFile);
    if (!text) return fail(describe_io_error(text.error()));
    auto records = parse_install_history(*text);
    if (!records) return fail(json_error_to_text(records.error()));

    auto found = std::find_if(records->begin(), records->end(),
                              [&](const InstallationRecord& r) { return r.transaction_id == transaction_id; });
    if (found == records->end()) return fail("The managed installation receipt could not be found.");
    const InstallationRecord& record = *found;
    // Besides refusing manual installs, this guarantees that the id can be dereferenced further
    // down, where owners are compared and the package is fetched.
    if (!record.plugin_id || record.plugin_id->empty()) {
        return fail("Manual and externally installed plugins cannot be removed by Kestrelbloom.");
    }
    // A record without copied files is refused too, because the loops below would have nothing to
    // check and would let it through.
    if (record.status != "completed" || record.copied.empty()) {
        return fail("Only a completed Kestrelbloom installation can be uninstalled.");
    }
    auto recorded_text = fs::path_from_utf8(record.destination_root);
    if (!recorded_text) return fail(describe_io_error(recorded_text.error()));
    const fs::Path& recorded_root = *recorded_text;
    // A relative folder would depend on the working directory of the process.
    if (!recorded_root.is_absolute()) return fail("The recorded installation folder is not absolute.");
    // Checked on the path as recorded, since the canonical form no longer shows the links it went
    // through.
    if (auto links = reject_links_in_removal_path(recorded_root); !links) return fail(links.error());
    auto root = fs::canonical(recorded_root);
    if (!root) return fail(describe_io_error(root.error()));

    std::vector<fs::Path> resolved;
    for (const auto& recorded : record.copied) {
        auto file = check_receipt_file(*root, recorded);
        if (!file) return fail(file.error());
        resolved.push_back(std::move(*file));
    }
    const PathSet path_set = collect_path_set(resolved);
    // Two spellings of one file are caught here: "a\b" and "a/b" give two resolved paths but a set
    // of one, and 1 < 2 refuses the receipt.
    if (path_set.size() < resolved.size()) return fail("The installation receipt repeats a destination path.");

    // Records stand newest first: one before this record is newer.
    const auto identities = identities_of(resolved);
    for (auto other = records->begin(); other != records->end(); ++other) {
        // The record would share all its files with itself, so it is passed over, as are records
        // with a status other than completed.
        if (other == found || other->status != "completed") continue;
        auto other_text = fs::path_from_utf8(other->destination_root);
        if (!other_text) continue;
        auto other_root = fs::canonical(*other_text);
        // A folder that cannot be resolved is passed over and does not block the removal.
        if (!other_root) continue;
        // A file another install skipped as already there is as much that install's as one it copied.
        std::vector<std::string> its_files = other->copied;
        its_files.insert(its_files.end(), other->skipped.begin(), other->skipped.end());
        // The identities just narrow the candidates; the canonical path decides. A hard link under
        // another path has the same device and index, but its canonical path is not in the set, so
        // it does not count as shared.
        bool shares = identities ? resolve_recorded_paths(paths_naming_one_of(its_files, *other_root, *identities),
                                                          *other_root, path_set)
                                 : resolve_recorded_paths(its_files, *other_root, path_set);
        if (!shares) continue;
        // A sharing record without a plugin id counts as another plugin, because there is nothing
        // to show that the owner is the same.
        if (!other->plugin_id || *other->plugin_id != *record.plugin_id) {
            return fail("An installed file is shared with another managed plugin. Uninstall is blocked to protect that plugin.");
        }
        // Both iterators point into the same vector, so comparing them compares ages. With this
        // record at index 2, a sharing record of the same plugin at index 0 refuses the removal,
        // while one at index 4 does not.
        if (other < found) {
            return fail("A newer installation superseded this receipt. Refresh the library and use its latest installation.");
        }
    }

    auto staged = restore_backup_to_staging(app_data, *record.plugin_id, restore_sha256);
    if (!staged) return fail(staged.error());
    // Three outcomes are told apart: an error, a success that holds no package, and a staged
    // package. The middle one gets its own sentence because the user can act on it.
    if (!*staged) return fail("Save a verified restore package before uninstalling this plugin.");

    // Every entry of the package is read before any installed file is hashed.
    auto package = fs::path_from_utf8((*staged)->staged_path);
    if (!package) return fail(describe_io_error(package.error()));
    auto contents = read_restore_package(*package);
    if (!contents) return fail(contents.error());

    // The budget starts afresh, so bytes read from the package are not charged to the installed
    // files. It is shared across the loop, not renewed for each file.
    std::uint64_t budget = kRemovalHashBudget;
    for (const auto& path : resolved) {
        auto file = fs::open_read(path);
        if (!file) return fail(describe_io_error(file.error()));
        auto content = hash_installed_file(*file, budget, memo);
        if (!content) return fail(content.error());
        // A file passes when some entry has its size and digest, whatever that entry is called.
        // The first mismatch refuses the whole removal.
        if (!contents->contains(*content)) {
            return fail("An installed file no longer matches the verified restore package. It may belong to another "
                        "version or product; no files were removed.");
        }
    }
    return {};
}

}  // namespace kb
