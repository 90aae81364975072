#include "transaction/install_execution.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "model/errors.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folder_handle.hpp"
#include "transaction/content_hash.hpp"
#include "transaction/installation_plan.hpp"
#include "transaction/path_compare.hpp"
#include "transaction/path_guards.hpp"

namespace kb {

namespace {

constexpr std::string_view kSourceOutside = "Installation plan source file is outside staged content.";
constexpr std::string_view kDestinationOutside =
    "Installation plan destination file is outside the selected plugin folder.";

struct ItemPaths {
    fs::Path source;
    fs::Path destination;
};

// Every path is derived again from the two roots; the plan's own item paths only have to agree.
Result<ItemPaths> derive_item_paths(const fs::Path& source_root, std::string_view source_root_text,
                                    std::string_view destination_root_text, const CopyPlanItem& item) {
    auto relative = check_relative_path(item.relative_path);
    if (!relative) return fail(relative.error());
    std::string native_relative = fs::path_text(*relative);
    if (!paths_equal(join_path_text(source_root_text, native_relative), item.source_path))
        return fail(std::string(kSourceOutside));
    if (!paths_equal(join_path_text(destination_root_text, native_relative), item.destination_path))
        return fail(std::string(kDestinationOutside));
    return ItemPaths{source_root / *relative, fs::Path(std::string(destination_root_text)) / *relative};
}

Status validate_item(const ItemPaths& paths, const CopyPlanItem& item) {
    if (auto clean = reject_links_in_path(paths.source); !clean) return clean;
    if (auto clean = reject_links_in_path(paths.destination); !clean) return clean;
    auto source = fs::status(paths.source);
    if (!source || !source->is_regular()) return fail("Staged file is missing: " + item.relative_path);
    auto existing = fs::status(paths.destination);
    if (!existing) return {};
    if (!existing->is_regular()) return fail(std::string(kReplaceRefusal));
    auto same = files_have_same_content(paths.source, paths.destination);
    if (!same) return fail(same.error());
    if (!*same) return fail(std::string(kReplaceRefusal));
    return {};
}

// Files flushed side by side; each is open meanwhile.
constexpr std::size_t kFlushBatch = 64;

constexpr std::string_view kLinkRefusal = "Plugin installation paths cannot contain links or junctions.";
constexpr std::string_view kChangedDuringPreparation =
    "An installed file changed during preparation. Nothing may replace it.";

// What this run added to the plug-in folder, so a failed run can take it back. Every path is
// the folder's path as it was opened joined with a name, and is only ever reached again
// through folders opened without following links.
struct CreatedItems {
    std::vector<fs::Path> folders;      // outermost first
    std::vector<fs::Path> temporaries;  // under their temporary names, in the order written
    std::size_t moved = 0;              // how many of them are in place now, listed in `files`
    std::vector<std::pair<fs::Path, fs::Path>> files;  // moved into place: destination, source
};

// The names of a checked relative path, "." and empty components dropped.
std::vector<std::string> names_of(const fs::Path& relative) {
    std::vector<std::string> names;
    for (const fs::Path& part : relative) {
        if (part.empty() || part == ".") continue;
        names.push_back(part.native());
    }
    return names;
}

std::string key_of(std::span<const std::string> names) {
    std::string key;
    for (const std::string& name : names) key += name + '/';
    return key;
}

// The folder `name` in `parent`, made first when it is missing (and remembered in `created`).
IoResult<fs::Folder> open_or_create_folder_at(const fs::Folder& parent, const std::string& name,
                                              std::vector<fs::Path>& created) {
    auto folder = fs::open_folder_at(parent, name);
    if (folder || folder.error().kind != IoErrorKind::NotFound) return folder;
    if (auto made = fs::create_folder_at(parent, name); made) {
        created.push_back(parent.path_of(name));
    } else if (made.error().kind != IoErrorKind::AlreadyExists) {
        return io_fail(made.error());
    }
    return fs::open_folder_at(parent, name);
}

// Opens the destination root one component at a time from the top, making what is missing.
IoResult<fs::Folder> open_destination_root(const fs::Path& root, CreatedItems& created) {
    auto folder = fs::open_folder(root.is_absolute() ? fs::Path("/") : fs::Path("."));
    if (!folder) return folder;
    for (const fs::Path& part : root.relative_path()) {
        if (part.empty() || part == ".") continue;
        auto next = open_or_create_folder_at(*folder, part.native(), created.folders);
        if (!next) return next;
        folder = std::move(next);
    }
    return folder;
}

// Folders below the destination root, reached from its handle. The folders of the item before
// stay open, as the items of one folder usually follow each other.
class DestinationFolders {
public:
    explicit DestinationFolders(fs::Folder root) : root_(std::move(root)) {}

    const fs::Path& root_path() const { return root_.path(); }

    // The folder of `names` below the root; missing folders are made when `created` is given.
    IoResult<const fs::Folder*> open(std::span<const std::string> names, std::vector<fs::Path>* created) {
        std::size_t kept = 0;
        while (kept < chain_.size() && kept < names.size() && chain_[kept].first == names[kept]) ++kept;
        chain_.resize(kept);
        for (std::size_t i = kept; i < names.size(); ++i) {
            const fs::Folder& parent = i == 0 ? root_ : chain_.back().second;
            auto next = created ? open_or_create_folder_at(parent, names[i], *created)
                                : fs::open_folder_at(parent, names[i]);
            if (!next) return io_fail(next.error());
            chain_.emplace_back(names[i], std::move(*next));
        }
        return names.empty() ? &root_ : &chain_.back().second;
    }

private:
    fs::Folder root_;
    std::vector<std::pair<std::string, fs::Folder>> chain_;
};

// Leftovers of an earlier run that died while copying: only names of the temporary form, and
// only files. A failure here only leaves them for the next run.
void remove_temporary_leftovers(const fs::Folder& folder) {
    auto entries = fs::list_folder(folder);
    if (!entries) return;
    for (const fs::DirEntry& entry : *entries)
        if (entry.type == fs::FileType::Regular && fs::is_temp_file_name(entry.name))
            (void)fs::remove_file_at(folder, entry.name);
}

// A file copied under a temporary name, waiting to be flushed and moved into place.
struct PendingFile {
    std::vector<std::string> folder_names;
    std::string temporary_name;
    std::string name;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    fs::Path source;
};

// Removes what this run made, through folders opened again without following links: files
// still under their temporary names; files moved into place that still hold the staged bytes;
// then the folders it created that are empty again. Anything else is left alone.
void roll_back(const CreatedItems& created) {
    for (std::size_t i = created.moved; i < created.temporaries.size(); ++i) {
        const fs::Path& temporary = created.temporaries[i];
        if (auto folder = fs::open_folder(temporary.parent_path()))
            (void)fs::remove_file_at(*folder, temporary.filename().native());
    }
    for (const auto& [destination, source] : created.files) {
        auto folder = fs::open_folder(destination.parent_path());
        if (!folder) continue;
        std::string name = destination.filename().native();
        auto file = fs::open_read_at(*folder, name);
        if (!file) continue;
        auto info = file->info();
        if (!info || !info->is_regular()) continue;
        auto same = files_have_same_content(*file, source);
        if (same && *same) (void)fs::remove_file_at(*folder, name);
    }
    for (auto it = created.folders.rbegin(); it != created.folders.rend(); ++it) {
        if (auto parent = fs::open_folder(it->parent_path())) (void)fs::remove_folder_at(*parent, it->filename().native());
    }
}

std::string file_action_failure(std::string_view action, IoError error) {
    if (fs::is_link_error(error)) return std::string(kLinkRefusal);
    return describe_file_action_failure(action, std::move(error));
}

}  // namespace

std::string make_transaction_id(std::string_view destination_root, std::uint64_t intervals_since_1601) {
    Sha256 hasher;
    hasher.update(destination_root);
    hasher.update(":SystemTime { intervals: " + std::to_string(intervals_since_1601) + " }");
    return to_hex(hasher.finish());
}

std::uint64_t system_time_intervals() {
    constexpr std::uint64_t kSecondsFrom1601To1970 = 11'644'473'600;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto seconds = static_cast<std::uint64_t>(static_cast<std::int64_t>(now.tv_sec) + kSecondsFrom1601To1970);
    return seconds * 10'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

fs::Path transaction_backup_folder(const fs::Path& destination_root, std::string_view transaction_id) {
    return destination_root / ".kestrelbloom-backup" / std::string(transaction_id);
}

Result<InstallExecution> execute_installation_plan(const fs::Path& canonical_source_root, const InstallationPlan& plan,
                                                   std::string_view conflict_policy, bool confirmed) {
    if (!confirmed) return fail("Installation requires explicit confirmation.");
    // Both policies behave alike: nothing is ever replaced.
    if (conflict_policy != "skip" && conflict_policy != "backup") return fail("Unknown conflict policy.");

    auto root = fs::canonical(canonical_source_root);
    if (!root) return fail("Could not locate extracted staging folder: " + io_error_text(root.error()));
    std::string root_text = fs::path_text(*root);
    if (root_text != plan.source_root) return fail("Installation plan source no longer matches staged content.");

    for (const CopyPlanItem& item : plan.files) {
        auto paths = derive_item_paths(*root, root_text, plan.destination_root, item);
        if (!paths) return fail(paths.error());
        if (auto valid = validate_item(*paths, item); !valid) return fail(valid.error());
    }

    // From here on the plug-in folder is reached only through folders opened without following
    // links, so a link put in place of a folder meanwhile cannot lead the copy elsewhere.
    fs::Path destination_root(plan.destination_root);
    CreatedItems created;
    auto root_folder = open_destination_root(destination_root, created);
    if (!root_folder) {
        roll_back(created);
        return fail(file_action_failure("create the plugin destination", root_folder.error()));
    }
    DestinationFolders folders(std::move(*root_folder));

    InstallExecution execution;
    execution.transaction_id = make_transaction_id(plan.destination_root, system_time_intervals());
    execution.status = "completed";
    fs::Path backup_folder = transaction_backup_folder(destination_root, execution.transaction_id);

    // Whatever ends the copy pass early, what this run created goes again, so no plug-in file
    // is left behind without a history record.
    auto fail_copy_pass = [&](std::string sentence) {
        roll_back(created);
        return fail(std::move(sentence));
    };

    // First every new file is written under a temporary name in its folder and its write-back
    // started, so the disk works on all of them at once; then they are flushed, a batch at a
    // time, and each moved to its name. A crash at any point leaves no plug-in file under its
    // name that is not whole.
    std::vector<PendingFile> pending;
    std::set<std::string> pending_keys;
    std::set<std::string> visited_folders;
    for (const CopyPlanItem& item : plan.files) {
        auto paths = derive_item_paths(*root, root_text, plan.destination_root, item);
        if (!paths) return fail_copy_pass(paths.error());
        auto source = fs::status(paths->source);
        if (!source) return fail_copy_pass(describe_file_action_failure("read the staged plugin", source.error()));
        if (!source->is_regular()) return fail_copy_pass("Staged file is missing: " + item.relative_path);

        auto relative = check_relative_path(item.relative_path);
        if (!relative) return fail_copy_pass(relative.error());
        std::vector<std::string> names = names_of(*relative);
        if (names.empty()) return fail_copy_pass("Staged file is missing: " + item.relative_path);
        std::string name = names.back();
        names.pop_back();
        // The same file listed again: its first copy is already on its way.
        if (pending_keys.contains(key_of(names) + name)) {
            execution.skipped.push_back(item.relative_path);
            continue;
        }

        auto folder = folders.open(names, &created.folders);
        if (!folder) return fail_copy_pass(file_action_failure("create the plugin folder", folder.error()));
        if (visited_folders.insert(key_of(names)).second) remove_temporary_leftovers(**folder);

        if (auto existing = fs::status_at(**folder, name)) {
            if (existing->is_symlink()) return fail_copy_pass(std::string(kLinkRefusal));
            if (!existing->is_regular()) return fail_copy_pass(std::string(kChangedDuringPreparation));
            auto file = fs::open_read_at(**folder, name);
            if (!file && fs::is_link_error(file.error())) return fail_copy_pass(std::string(kLinkRefusal));
            if (!file) return fail_copy_pass(describe_io_error(file.error()));
            auto same = files_have_same_content(*file, paths->source);
            if (!same) return fail_copy_pass(same.error());
            if (!*same) return fail_copy_pass(std::string(kChangedDuringPreparation));
            execution.skipped.push_back(item.relative_path);
            continue;
        }

        auto input = fs::open_read(paths->source);
        if (!input) return fail_copy_pass(file_action_failure("install the plugin", input.error()));
        auto output = fs::create_temporary_at(**folder);
        if (!output) return fail_copy_pass(file_action_failure("install the plugin", output.error()));
        auto& [file, temporary_name] = *output;
        created.temporaries.push_back((*folder)->path_of(temporary_name));
        if (auto copied = fs::copy_file_contents(*input, file); !copied)
            return fail_copy_pass(file_action_failure("install the plugin", copied.error()));
        fs::start_write_back(file);
        auto info = file.info();
        if (!info) return fail_copy_pass(file_action_failure("install the plugin", info.error()));
        pending_keys.insert(key_of(names) + name);
        pending.push_back(PendingFile{std::move(names), temporary_name, name, info->device, info->inode, paths->source});
        execution.copied.push_back(item.relative_path);
    }

    std::set<fs::Path> changed_folders;
    for (const fs::Path& folder : created.folders) changed_folders.insert(folder.parent_path());
    for (std::size_t first = 0; first < pending.size(); first += kFlushBatch) {
        std::span<const PendingFile> batch(pending.data() + first, std::min(kFlushBatch, pending.size() - first));
        std::vector<fs::File> files;
        files.reserve(batch.size());
        for (const PendingFile& item : batch) {
            auto folder = folders.open(item.folder_names, nullptr);
            if (!folder) return fail_copy_pass(file_action_failure("install the plugin", folder.error()));
            // Opened again by name, so it must still be the file this run wrote.
            auto file = fs::open_read_at(**folder, item.temporary_name);
            if (!file) return fail_copy_pass(file_action_failure("install the plugin", file.error()));
            auto info = file->info();
            if (!info) return fail_copy_pass(file_action_failure("install the plugin", info.error()));
            if (!info->is_regular() || info->device != item.device || info->inode != item.inode)
                return fail_copy_pass(std::string(kChangedDuringPreparation));
            files.push_back(std::move(*file));
        }
        std::vector<fs::File*> to_flush;
        for (fs::File& file : files) to_flush.push_back(&file);
        if (auto flushed = fs::flush_files(to_flush); !flushed)
            return fail_copy_pass(file_action_failure("install the plugin", flushed.error()));
        for (const PendingFile& item : batch) {
            auto folder = folders.open(item.folder_names, nullptr);
            if (!folder) return fail_copy_pass(file_action_failure("install the plugin", folder.error()));
            if (auto moved = fs::rename_noreplace_at(**folder, item.temporary_name, item.name); !moved)
                return fail_copy_pass(file_action_failure("install the plugin", moved.error()));
            created.moved += 1;
            created.files.emplace_back((*folder)->path_of(item.name), item.source);
            changed_folders.insert((*folder)->path());
        }
    }
    // The new names are on disk too before the history records them.
    for (const fs::Path& path : changed_folders) {
        auto folder = fs::open_folder(path);
        if (!folder) return fail_copy_pass(file_action_failure("install the plugin", folder.error()));
        if (auto flushed = folder->flush(); !flushed)
            return fail_copy_pass(file_action_failure("install the plugin", flushed.error()));
    }

    if (auto backup = fs::status(backup_folder); backup && backup->is_directory()) (void)fs::remove_all(backup_folder);
    return execution;
}

}  // namespace kb
