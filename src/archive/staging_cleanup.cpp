#include "archive/staging_cleanup.hpp"

#include <algorithm>
#include <utility>

#include "model/errors.hpp"

namespace kb::archive {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

using FolderId = std::pair<std::uint64_t, std::uint64_t>;  // device and inode

void measure_into(const fs::Path& folder, std::vector<FolderId>& open_folders, FolderMeasure& total) {
    auto items = fs::list_dir(folder);
    if (!items) return;
    for (const auto& item : *items) {
        fs::Path child = folder / item.name;
        auto info = fs::status(child);  // links are followed
        if (!info) continue;
        if (info->is_directory()) {
            FolderId id{info->device, info->inode};
            if (std::find(open_folders.begin(), open_folders.end(), id) != open_folders.end()) continue;
            open_folders.push_back(id);
            measure_into(child, open_folders, total);
            open_folders.pop_back();
            continue;
        }
        total.bytes = saturating_add(total.bytes, info->size);
        total.files = saturating_add(total.files, 1);
    }
}

bool is_transaction_id(const std::string& id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

FolderMeasure measure_folder(const fs::Path& path) {
    FolderMeasure total;
    std::vector<FolderId> open_folders;
    if (auto info = fs::status(path); info && info->is_directory()) open_folders.push_back({info->device, info->inode});
    measure_into(path, open_folders, total);
    return total;
}

Result<std::uint64_t> clean_staging_folder(const fs::Path& app_data_folder, bool confirmed) {
    if (!confirmed) return fail("Staging cleanup requires confirmation.");
    fs::Path staging = app_data_folder / "staging";
    std::uint64_t bytes = measure_folder(staging).bytes;
    if (fs::symlink_status(staging)) {
        if (auto removed = fs::remove_all(staging); !removed) return fail(io_error_to_text(removed.error()));
    }
    if (auto made = fs::create_dirs(staging); !made) return fail(io_error_to_text(made.error()));
    return bytes;
}

Result<std::uint64_t> prune_undone_backup_folders(const std::vector<InstallationRecord>& records, bool confirmed) {
    if (!confirmed) return fail("Backup cleanup requires confirmation.");
    std::uint64_t total = 0;
    for (const auto& record : records) {
        if (record.status != "undone") continue;
        // The id is joined into a path that is deleted: only a real transaction id may be.
        if (!is_transaction_id(record.transaction_id)) continue;
        fs::Path folder = fs::Path(record.destination_root) / ".kestrelbloom-backup" / record.transaction_id;
        auto info = fs::status(folder);
        if (!info || !info->is_directory()) continue;
        std::uint64_t bytes = measure_folder(folder).bytes;
        if (auto removed = fs::remove_all(folder); !removed) return fail(io_error_to_text(removed.error()));
        total = saturating_add(total, bytes);
    }
    return total;
}

}  // namespace kb::archive
