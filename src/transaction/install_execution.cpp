#include "transaction/install_execution.hpp"

#include <time.h>

#include <cerrno>
#include <vector>

#include "model/errors.hpp"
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

struct CreatedFile {
    fs::Path source;
    fs::Path destination;
};

// What this run added to the plug-in folder, so a failed run can take it back.
struct CreatedItems {
    std::vector<fs::Path> folders;  // outermost first
    std::vector<CreatedFile> files;
};

// Like create_dirs, remembering which folders did not exist before.
IoResult<void> create_missing_folders(const fs::Path& folder, CreatedItems& created) {
    if (auto existing = fs::status(folder)) {
        if (existing->is_directory()) return {};
        return io_fail(io_error_from_errno(EEXIST));
    }
    std::vector<fs::Path> missing;
    for (fs::Path at = folder; !at.empty(); at = at.parent_path()) {
        if (fs::status(at)) break;
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto made = fs::create_dir(*it); !made) {
            if (made.error().kind == IoErrorKind::AlreadyExists && fs::status(*it)) continue;
            return made;
        }
        created.folders.push_back(*it);
    }
    return {};
}

// Removes the files this run created that still hold the staged bytes, then the folders it
// created that are empty again; anything else is left alone.
void roll_back(const CreatedItems& created) {
    for (const CreatedFile& file : created.files) {
        auto same = files_have_same_content(file.destination, file.source);
        if (same && *same) (void)fs::remove_file(file.destination);
    }
    for (auto it = created.folders.rbegin(); it != created.folders.rend(); ++it) (void)fs::remove_dir(*it);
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

    fs::Path destination_root(plan.destination_root);
    CreatedItems created;
    if (auto made = create_missing_folders(destination_root, created); !made) {
        roll_back(created);
        return fail(describe_file_action_failure("create the plugin destination", made.error()));
    }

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
    for (const CopyPlanItem& item : plan.files) {
        auto paths = derive_item_paths(*root, root_text, plan.destination_root, item);
        if (!paths) return fail_copy_pass(paths.error());
        auto source = fs::status(paths->source);
        if (!source) return fail_copy_pass(describe_file_action_failure("read the staged plugin", source.error()));
        if (!source->is_regular()) return fail_copy_pass("Staged file is missing: " + item.relative_path);

        if (fs::status(paths->destination)) {
            auto same = files_have_same_content(paths->source, paths->destination);
            if (!same) return fail_copy_pass(same.error());
            if (!*same) return fail_copy_pass("An installed file changed during preparation. Nothing may replace it.");
            execution.skipped.push_back(item.relative_path);
            continue;
        }
        if (auto made = create_missing_folders(paths->destination.parent_path(), created); !made)
            return fail_copy_pass(describe_file_action_failure("create the plugin folder", made.error()));
        if (auto copied = copy_file_to_new_synced(paths->source, paths->destination); !copied)
            return fail_copy_pass(describe_file_action_failure("install the plugin", copied.error()));
        created.files.push_back(CreatedFile{paths->source, paths->destination});
        execution.copied.push_back(item.relative_path);
    }

    if (auto backup = fs::status(backup_folder); backup && backup->is_directory()) (void)fs::remove_all(backup_folder);
    return execution;
}

}  // namespace kb
