#include "archive/staging_cleanup.hpp"

#include <algorithm>
#include <utility>

#include "model/errors.hpp"

namespace kb::archive {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool is_transaction_id(const std::string& id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

FolderMeasure measure_folder(const fs::Path& path) {
    // Links count as the small items they are and are never walked through, so the walk
    // covers this tree alone, whatever links were planted in it. An explicit stack keeps a
    // deep tree off the call stack.
    FolderMeasure total;
    auto top = fs::symlink_status(path);
    if (!top || !top->is_directory()) return total;
    std::vector<fs::Path> pending{path};
    while (!pending.empty()) {
        fs::Path folder = std::move(pending.back());
        pending.pop_back();
        auto items = fs::list_dir(folder);
        if (!items) continue;
        for (const auto& item : *items) {
            fs::Path child = fs::entry_path(folder, item.name);
            if (item.type == fs::FileType::Directory) {
                pending.push_back(std::move(child));
                continue;
            }
            auto info = fs::symlink_status(child);
            if (!info) continue;
            if (info->is_directory()) {  // replaced by a folder since the listing
                pending.push_back(std::move(child));
                continue;
            }
            total.bytes = saturating_add(total.bytes, info->size);
            total.files = saturating_add(total.files, 1);
        }
    }
    return total;
}

Result<std::uint64_t> clean_staging_folder(const fs::Path& app_data_folder, bool confirmed) {
    if (!confirmed) return fail("Staging cleanup requires confirmation.");
    fs::Path staging = app_data_folder / "staging";
    std::uint64_t bytes = measure_folder(staging).bytes;
    if (fs::symlink_status(staging)) {
        if (auto removed = fs::remove_all(staging); !removed) return fail(io_error_to_text(removed.error()));
    }
    if (auto made = fs::create_private_dirs(staging); !made) return fail(io_error_to_text(made.error()));
    return bytes;
}

Result<std::uint64_t> prune_undone_backup_folders(const std::vector<InstallationRecord>& records, bool confirmed) {
    if (!confirmed) return fail("Backup cleanup requires confirmation.");
    std::uint64_t total = 0;
    for (const auto& record : records) {
        if (record.status != "undone") continue;
        // The id is joined into a path that is deleted: only a real transaction id may be.
        if (!is_transaction_id(record.transaction_id)) continue;
        auto root = fs::path_from_utf8(record.destination_root);
        if (!root) continue;
        fs::Path folder = fs::entry_path(*root / ".kestrelbloom-backup", record.transaction_id);
        auto info = fs::status(folder);
        if (!info || !info->is_directory()) continue;
        std::uint64_t bytes = measure_folder(folder).bytes;
        if (auto removed = fs::remove_all(folder); !removed) return fail(io_error_to_text(removed.error()));
        total = saturating_add(total, bytes);
    }
    return total;
}

}  // namespace kb::archive
