#include "transaction/install_execution.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "model/errors.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folder_handle.hpp"
#include "platform/system.hpp"
#include "transaction/content_hash.hpp"
#include "transaction/installation_plan.hpp"
#include "platform/name_rules.hpp"
#include "transaction/path_guards.hpp"
#include "transaction/staged_files.hpp"

namespace kb {

namespace {

constexpr std::string_view kSourceOutside = "Installation plan source file is outside staged content.";
constexpr std::string_view kDestinationOutside =
    "Installation plan destination file is outside the selected plugin folder.";

struct ItemPaths {
    fs::Path relative;
    fs::Path source;
    fs::Path destination;
};

// Every path is derived again from the two roots; the plan's own item paths only have to agree.
Result<ItemPaths> derive_item_paths(const fs::Path& source_root, std::string_view source_root_text,
                                    std::string_view destination_root_text, const CopyPlanItem& item) {
    auto relative = check_relative_path(item.relative_path);
    if (!relative) return fail(relative.error());
    std::string native_relative = fs::path_text(*relative);
    if (!fs::same_path_text(join_path_text(source_root_text, native_relative), item.source_path))
        return fail(std::string(kSourceOutside));
    if (!fs::same_path_text(join_path_text(destination_root_text, native_relative), item.destination_path))
        return fail(std::string(kDestinationOutside));
    auto destination_root = fs::path_from_utf8(destination_root_text);
    if (!destination_root) return fail(io_error_text(destination_root.error()));
    return ItemPaths{*relative, source_root / *relative, *destination_root / *relative};
}

// Files flushed side by side; each is open meanwhile, and a batch is copied while the one
// before it is flushed.
constexpr std::size_t kFlushBatch = 64;

constexpr std::string_view kLinkRefusal = "Plugin installation paths cannot contain links or junctions.";
constexpr std::string_view kChangedDuringPreparation =
    "An installed file changed during preparation. Nothing may replace it.";

std::string file_action_failure(std::string_view action, IoError error) {
    if (fs::is_link_error(error)) return std::string(kLinkRefusal);
    return describe_file_action_failure(action, std::move(error));
}

std::string missing_staged_file(const CopyPlanItem& item) { return "Staged file is missing: " + item.relative_path; }

// Words why a staged file was not taken; `io_failure` words a failed look or open.
template <class IoFailure>
std::string staged_file_refusal(const StagedFileError& error, const CopyPlanItem& item, IoFailure io_failure) {
    switch (error.kind) {
        case StagedFileError::Kind::NotRegular:
            return missing_staged_file(item);
        case StagedFileError::Kind::ForeignOwner:
            return std::string(kForeignStagedFile) + item.relative_path;
        case StagedFileError::Kind::Io:
            break;
    }
    if (fs::is_link_error(error.error)) return std::string(kLinkRefusal);
    return io_failure(error.error);
}

template <class IoFailure>
Result<fs::File> open_source(FolderChain& staging, const ItemPaths& paths, const CopyPlanItem& item,
                             const std::optional<fs::Owner>& owner, IoFailure io_failure) {
    auto file = open_staged_file(staging, paths.relative, owner);
    if (!file) return fail(staged_file_refusal(file.error(), item, io_failure));
    return std::move(*file);
}

template <class IoFailure>
Status look_at_source(FolderChain& staging, const ItemPaths& paths, const CopyPlanItem& item,
                      const std::optional<fs::Owner>& owner, IoFailure io_failure) {
    auto info = look_at_staged_file(staging, paths.relative, owner);
    if (!info) return fail(staged_file_refusal(info.error(), item, io_failure));
    return {};
}

Status validate_item(FolderChain& staging, const ItemPaths& paths, const CopyPlanItem& item,
                     const std::optional<fs::Owner>& owner) {
    if (auto clean = reject_links_in_path(paths.source); !clean) return clean;
    if (auto clean = reject_links_in_path(paths.destination); !clean) return clean;
    auto missing = [&](const IoError&) { return missing_staged_file(item); };
    if (auto source = look_at_source(staging, paths, item, owner, missing); !source) return source;
    auto existing = fs::status(paths.destination);
    if (!existing) return {};
    if (!existing->is_regular()) return fail(std::string(kReplaceRefusal));
    auto source = open_source(staging, paths, item, owner, [](const IoError& error) { return describe_io_error(error); });
    if (!source) return fail(source.error());
    auto same = files_have_same_content(*source, paths.destination);
    if (!same) return fail(same.error());
    if (!*same) return fail(std::string(kReplaceRefusal));
    return {};
}

// A copy this run moved to its name: where, from which staged file, and the file as it was
// once flushed.
struct MovedFile {
    fs::Path destination;
    fs::Path relative;
    fs::FileInfo written;
};

// What this run added to the plug-in folder, so a failed run can take it back. Every path is
// the folder's path as it was opened joined with a name, and is only ever reached again
// through folders opened without following links.
struct CreatedItems {
    std::vector<fs::Path> folders;      // outermost first
    std::vector<fs::Path> temporaries;  // under their temporary names, in the order written
    std::size_t moved = 0;              // how many of them are in place now, listed in `files`
    std::vector<MovedFile> files;       // moved into place
};

std::string key_of(std::span<const std::string> names) {
    std::string key;
    for (const std::string& name : names) key += name + '/';
    return key;
}

// Opens the destination root one component at a time from the top, making what is missing.
// The top is the root with its drive ("C:\"): a bare "\" is the current folder's drive on Windows.
IoResult<fs::Folder> open_destination_root(const fs::Path& root, CreatedItems& created) {
    auto folder = fs::open_folder(root.is_absolute() ? root.root_path() : fs::Path("."));
    if (!folder) return folder;
    std::vector<std::string> names = fs::names_of(root.relative_path());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The root itself is listed and flushed; the folders above it are only passed through.
        const fs::FolderUse use = i + 1 == names.size() ? fs::FolderUse::Everything : fs::FolderUse::PassThrough;
        auto next = open_or_create_folder_at(*folder, names[i], use, created.folders);
        if (!next) return next;
        folder = std::move(next);
    }
    return folder;
}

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
    fs::Path relative;
    fs::FileInfo written;  // as it was once flushed
};

// Flushes the files and looks at each once flushed.
IoResult<std::vector<fs::FileInfo>> flush_and_look(std::vector<fs::File>& files) {
    std::vector<fs::File*> to_flush;
    for (fs::File& file : files) to_flush.push_back(&file);
    if (auto flushed = fs::flush_files(to_flush); !flushed) return io_fail(flushed.error());
    std::vector<fs::FileInfo> looks;
    for (fs::File& file : files) {
        auto info = file.info();
        if (!info) return io_fail(info.error());
        looks.push_back(*info);
    }
    return looks;
}

// One batch of new files flushed on a thread of its own while the next batch is copied, so the
// disk's work on the flushes overlaps the copy instead of following it. It holds the files open
// until it is waited for, at the latest when it goes.
class FlushInFlight {
public:
    FlushInFlight() = default;
    FlushInFlight(const FlushInFlight&) = delete;
    FlushInFlight& operator=(const FlushInFlight&) = delete;

    bool busy() const { return busy_; }
    std::size_t first() const { return first_; }

    // `first`: the index of the batch's first file among the pending files.
    void start(std::vector<fs::File> files, std::size_t first) {
        files_ = std::move(files);
        first_ = first;
        busy_ = true;
        try {
            thread_ = std::jthread([this] { result_ = flush_and_look(files_); });
        } catch (const std::system_error&) {
            result_ = flush_and_look(files_);
        }
    }

    IoResult<std::vector<fs::FileInfo>> wait() {
        if (thread_.joinable()) thread_.join();
        busy_ = false;
        files_.clear();
        return std::move(result_);
    }

private:
    std::vector<fs::File> files_;
    std::size_t first_ = 0;
    bool busy_ = false;
    IoResult<std::vector<fs::FileInfo>> result_;
    std::jthread thread_;  // last: joins before the files go
};

// Removes what this run made, through folders opened again without following links: files
// still under their temporary names; files moved into place that still hold the staged bytes;
// then the folders it created that are empty again. Anything else is left alone.
void roll_back(const CreatedItems& created, FolderChain* staging, const std::optional<fs::Owner>& owner) {
    for (std::size_t i = created.moved; i < created.temporaries.size(); ++i) {
        const fs::Path& temporary = created.temporaries[i];
        if (auto folder = fs::open_folder(temporary.parent_path()))
            (void)fs::remove_file_at(*folder, fs::entry_name(temporary));
    }
    for (const MovedFile& moved : created.files) {
        auto folder = fs::open_folder(moved.destination.parent_path());
        if (!folder) continue;
        std::string name = fs::entry_name(moved.destination);
        auto file = fs::open_read_at(*folder, name);
        if (!file) continue;
        auto info = file->info();
        if (!info || !info->is_regular()) continue;
        // The very file this run wrote, untouched since, goes even when its staged file has
        // changed meanwhile (which is one way a run fails); anything else only while it holds
        // the staged bytes.
        const fs::FileInfo& written = moved.written;
        bool untouched = info->device == written.device && info->inode == written.inode && info->size == written.size &&
                         info->modified_ns == written.modified_ns;
        if (!untouched) {
            if (!staging) continue;
            auto source = open_staged_file(*staging, moved.relative, owner);
            if (!source) continue;
            auto same = files_have_same_content(*file, *source);
            if (!same || !*same) continue;
        }
        (void)fs::remove_file_at(*folder, name);
    }
    for (auto it = created.folders.rbegin(); it != created.folders.rend(); ++it) {
        if (auto parent = fs::open_folder(it->parent_path())) (void)fs::remove_folder_at(*parent, fs::entry_name(*it));
    }
}

// The caller's work beside the run, on a thread of its own (or on this one when no thread can
// be started). Waited for at the latest when it goes.
class Alongside {
public:
    explicit Alongside(const std::function<Status()>& work) {
        if (!work) return;
        try {
            thread_ = std::jthread([this, &work] { result_ = work(); });
        } catch (const std::system_error&) {
            result_ = work();
        }
    }
    Alongside(const Alongside&) = delete;
    Alongside& operator=(const Alongside&) = delete;

    Status wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    Status result_;
    std::jthread thread_;  // last: joins before the result goes
};

// The run itself; what it made is in `created` whatever the outcome, for the caller to take
// back on a failure.
Result<InstallExecution> run_installation_plan(const fs::Path& canonical_source_root, const InstallationPlan& plan,
                                               const std::optional<fs::Owner>& owner, Alongside& alongside,
                                               std::optional<FolderChain>& staging, CreatedItems& created) {
    // Before any other look at the destination: the system reads such a name as another.
    if (auto named = fs::path_from_utf8(plan.destination_root)) {
        if (auto names = reject_misread_folder_names(*named); !names) return fail(names.error());
    }
    auto root = fs::canonical(canonical_source_root);
    if (!root) return fail("Could not locate extracted staging folder: " + io_error_text(root.error()));
    std::string root_text = fs::path_text(*root);
    if (root_text != plan.source_root) return fail("Installation plan source no longer matches staged content.");

    // From here on staged files are reached only through this folder, opened without
    // following links, so a link put in place of a staged file or folder is never followed.
    auto root_folder = fs::open_folder(*root);
    if (!root_folder) {
        if (fs::is_link_error(root_folder.error())) return fail(std::string(kLinkRefusal));
        return fail("Could not locate extracted staging folder: " + io_error_text(root_folder.error()));
    }
    staging.emplace(std::move(*root_folder));

    for (const CopyPlanItem& item : plan.files) {
        auto paths = derive_item_paths(*root, root_text, plan.destination_root, item);
        if (!paths) return fail(paths.error());
        if (auto valid = validate_item(*staging, *paths, item, owner); !valid) return fail(valid.error());
    }

    // From here on the plug-in folder is reached only through folders opened without following
    // links, so a link put in place of a folder meanwhile cannot lead the copy elsewhere.
    auto destination_text = fs::path_from_utf8(plan.destination_root);
    if (!destination_text) return fail(io_error_text(destination_text.error()));
    const fs::Path& destination_root = *destination_text;
    auto root_destination = open_destination_root(destination_root, created);
    if (!root_destination) return fail(file_action_failure("create the plugin destination", root_destination.error()));
    FolderChain folders(std::move(*root_destination));

    InstallExecution execution;
    execution.transaction_id = make_transaction_id(plan.destination_root, system_time_intervals());
    execution.status = "completed";
    fs::Path backup_folder = transaction_backup_folder(destination_root, execution.transaction_id);

    // Every new file is written under a temporary name in its folder and its write-back
    // started, so the disk works on many of them at once; each full batch is flushed beside the
    // copy of the next; once all are flushed, each is moved to its name. A crash at any point leaves no plug-in file under its
    // name that is not whole. Whatever ends the copy pass early, what this run created goes
    // again (the caller takes it back), so no plug-in file is left without a history record.
    std::vector<PendingFile> pending;
    std::vector<fs::File> unflushed;  // the last files of `pending`, still open
    FlushInFlight in_flight;
    auto take_flushed = [&](std::size_t first, const IoResult<std::vector<fs::FileInfo>>& looks) -> Status {
        if (!looks) return fail(file_action_failure("install the plugin", looks.error()));
        for (std::size_t k = 0; k < looks->size(); ++k) pending[first + k].written = (*looks)[k];
        return {};
    };
    auto finish_in_flight = [&]() -> Status {
        if (!in_flight.busy()) return {};
        std::size_t first = in_flight.first();
        return take_flushed(first, in_flight.wait());
    };
    std::set<std::string> pending_keys;
    std::set<std::string> visited_folders;
    for (const CopyPlanItem& item : plan.files) {
        auto paths = derive_item_paths(*root, root_text, plan.destination_root, item);
        if (!paths) return fail(paths.error());
        if (auto looked = look_at_source(*staging, *paths, item, owner, [](const IoError& error) {
                return describe_file_action_failure("read the staged plugin", error);
            });
            !looked)
            return fail(looked.error());

        std::vector<std::string> names = fs::names_of(paths->relative);
        if (names.empty()) return fail(missing_staged_file(item));
        std::string name = names.back();
        names.pop_back();
        // The same file listed again: its first copy is already on its way.
        if (pending_keys.contains(key_of(names) + name)) {
            execution.skipped.push_back(item.relative_path);
            continue;
        }

        auto folder = folders.open(names, &created.folders);
        if (!folder) return fail(file_action_failure("create the plugin folder", folder.error()));
        if (visited_folders.insert(key_of(names)).second) remove_temporary_leftovers(**folder);

        if (auto existing = fs::status_at(**folder, name)) {
            if (existing->is_symlink()) return fail(std::string(kLinkRefusal));
            if (!existing->is_regular()) return fail(std::string(kChangedDuringPreparation));
            auto file = fs::open_read_at(**folder, name);
            if (!file && fs::is_link_error(file.error())) return fail(std::string(kLinkRefusal));
            if (!file) return fail(describe_io_error(file.error()));
            auto source = open_source(*staging, *paths, item, owner,
                                      [](const IoError& error) { return describe_io_error(error); });
            if (!source) return fail(source.error());
            auto same = files_have_same_content(*file, *source);
            if (!same) return fail(same.error());
            if (!*same) return fail(std::string(kChangedDuringPreparation));
            execution.skipped.push_back(item.relative_path);
            continue;
        }

        // The copy reads the file it opens here, whatever is put at the name afterwards.
        auto source = open_source(*staging, *paths, item, owner,
                                  [](const IoError& error) { return file_action_failure("install the plugin", error); });
        if (!source) return fail(source.error());
        auto output = fs::create_temporary_at(**folder);
        if (!output) return fail(file_action_failure("install the plugin", output.error()));
        auto& [file, temporary_name] = *output;
        created.temporaries.push_back((*folder)->path_of(temporary_name));
        if (auto copied = fs::copy_file_contents(*source, file); !copied)
            return fail(file_action_failure("install the plugin", copied.error()));
        fs::start_write_back(file);
        auto info = file.info();
        if (!info) return fail(file_action_failure("install the plugin", info.error()));
        pending_keys.insert(key_of(names) + name);
        pending.push_back(PendingFile{std::move(names), temporary_name, name, info->device, info->inode, paths->relative, {}});
        execution.copied.push_back(item.relative_path);
        unflushed.push_back(std::move(file));
        if (unflushed.size() == kFlushBatch) {
            if (auto done = finish_in_flight(); !done) return fail(done.error());
            in_flight.start(std::move(unflushed), pending.size() - kFlushBatch);
            unflushed.clear();
        }
    }
    if (auto done = finish_in_flight(); !done) return fail(done.error());
    if (!unflushed.empty()) {
        if (auto done = take_flushed(pending.size() - unflushed.size(), flush_and_look(unflushed)); !done)
            return fail(done.error());
        unflushed.clear();
    }

    std::set<fs::Path> changed_folders;
    for (const fs::Path& folder : created.folders) changed_folders.insert(folder.parent_path());
    for (const PendingFile& item : pending) {
        auto folder = folders.open(item.folder_names);
        if (!folder) return fail(file_action_failure("install the plugin", folder.error()));
        // Looked at again by name, so what moves to the name is still the file this run wrote
        // and flushed.
        auto now = fs::status_at(**folder, item.temporary_name);
        if (!now) return fail(file_action_failure("install the plugin", now.error()));
        if (!now->is_regular() || now->device != item.device || now->inode != item.inode)
            return fail(std::string(kChangedDuringPreparation));
        if (auto moved = fs::rename_noreplace_at(**folder, item.temporary_name, item.name); !moved)
            return fail(file_action_failure("install the plugin", moved.error()));
        created.moved += 1;
        created.files.push_back(MovedFile{(*folder)->path_of(item.name), item.relative, item.written});
        changed_folders.insert((*folder)->path());
    }
    // The new names are on disk too before the history records them.
    for (const fs::Path& path : changed_folders) {
        auto folder = fs::open_folder(path);
        if (!folder) return fail(file_action_failure("install the plugin", folder.error()));
        if (auto flushed = folder->flush(); !flushed) return fail(file_action_failure("install the plugin", flushed.error()));
    }

    if (auto side = alongside.wait(); !side) return fail(side.error());
    if (auto backup = fs::status(backup_folder); backup && backup->is_directory()) (void)fs::remove_all(backup_folder);
    return execution;
}

}  // namespace

std::string make_transaction_id(std::string_view destination_root, std::uint64_t intervals_since_1601) {
    Sha256 hasher;
    hasher.update(destination_root);
    hasher.update(":SystemTime { intervals: " + std::to_string(intervals_since_1601) + " }");
    return to_hex(hasher.finish());
}

std::uint64_t system_time_intervals() { return sys::system_time_intervals_since_1601(); }

fs::Path transaction_backup_folder(const fs::Path& destination_root, std::string_view transaction_id) {
    return fs::entry_path(destination_root / ".kestrelbloom-backup", transaction_id);
}

Result<InstallExecution> execute_installation_plan(const fs::Path& canonical_source_root, const InstallationPlan& plan,
                                                   std::string_view conflict_policy, bool confirmed,
                                                   const InstallOptions& options) {
    Alongside alongside(options.alongside);
    auto refuse = [&](std::string sentence) -> Result<InstallExecution> {
        if (auto side = alongside.wait(); !side) return fail(side.error());
        return fail(std::move(sentence));
    };
    if (!confirmed) return refuse("Installation requires explicit confirmation.");
    // Both policies behave alike: nothing is ever replaced.
    if (conflict_policy != "skip" && conflict_policy != "backup") return refuse("Unknown conflict policy.");

    CreatedItems created;
    std::optional<FolderChain> staging;
    auto run = run_installation_plan(canonical_source_root, plan, options.staged_owner, alongside, staging, created);
    if (!run) {
        roll_back(created, staging ? &*staging : nullptr, options.staged_owner);
        return refuse(run.error());
    }
    return run;
}

}  // namespace kb
