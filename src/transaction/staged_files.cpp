/*
 * Reaches staged files through open folder handles instead of full paths. Looking at a file and
 * opening it share the first half: the relative path is split into folder names and a file name,
 * and the chain opens the folders. Looking then examines the name in the last folder, while
 * opening judges the handle that it will return. The chain keeps its folders between calls, so a
 * run of files from one folder opens that folder once.
 */
#include "transaction/staged_files.hpp"

namespace kb {

// Keeps the leading folders shared with the previous call: after a, b, c a request for a, b, d
// keeps two, closes c and opens d. The returned pointer refers to the root or into `chain_`, so it
// must not be used after the next call, which may shrink or reallocate the vector.
IoResult<const fs::Folder*> FolderChain::open(std::span<const std::string> names, std::vector<fs::Path>* created) {
    std::size_t kept = 0;
    while (kept < chain_.size() && kept < names.size() && chain_[kept].first == names[kept]) ++kept;
    // Cut before the loop, because the loop takes the last entry as the parent of the next folder.
    chain_.resize(kept);
    for (std::size_t i = kept; i < names.size(); ++i) {
        // Fetched anew in each round, since the `emplace_back` below may move the entries.
        const fs::Folder& parent = i == 0 ? root_ : chain_.back().second;
        auto next = created ? open_or_create_folder_at(parent, names[i], fs::FolderUse::Everything, *created) : fs::open_folder_at(parent, names[i]);
        // Folders opened so far stay in the chain under their right names, so a later call can
        // still build on them.
        if (!next) return io_fail(next.error());
        chain_.emplace_back(names[i], std::move(*next));
    }
    return names.empty() ? &root_ : &chain_.back().second;
}

IoResult<fs::Folder> open_or_create_folder_at(const fs::Folder& parent, const std::string& name, fs::FolderUse use,
                                              std::vector<fs::Path>& created) {
    auto folder = fs::open_folder_at(parent, name, use);
    // Only a missing folder leads to creation; success and other errors are returned as they are.
    if (folder || folder.error().kind != IoErrorKind::NotFound) return folder;
    if (auto made = fs::create_folder_at(parent, name); made) {
        // Noted before the second open, so the folder is listed even if that open fails. One that
        // somebody else made in the meantime gives AlreadyExists and is used but not listed, as
        // this call did not make it.
        created.push_back(parent.path_of(name));
    } else if (made.error().kind != IoErrorKind::AlreadyExists) {
        return io_fail(made.error());
    }
    return fs::open_folder_at(parent, name, use);
}

namespace {

using Kind = StagedFileError::Kind;

// The opened folder a staged file lies in, and the file's own name there.
std::expected<std::pair<const fs::Folder*, std::string>, StagedFileError> staged_file_place(FolderChain& staging,
                                                                                           const fs::Path& relative) {
    std::vector<std::string> names = fs::names_of(relative);
    // A path without names, such as an empty one, names no file.
    if (names.empty()) return std::unexpected(StagedFileError{Kind::NotRegular, {}});
    std::string name = std::move(names.back());
    names.pop_back();
    // Called without a `created` list, so a missing staging folder is an error and is not made.
    auto folder = staging.open(names);
    if (!folder) return std::unexpected(StagedFileError{Kind::Io, folder.error()});
    return std::pair{*folder, std::move(name)};
}

// Without a wanted owner everything passes; with one, an owner that could not be read is a failure
// and not a match.
std::expected<void, StagedFileError> check_owner(const IoResult<fs::Owner>& actual, const std::optional<fs::Owner>& owner) {
    if (!owner) return {};
    if (!actual) return std::unexpected(StagedFileError{Kind::Io, actual.error()});
    if (*actual != *owner) return std::unexpected(StagedFileError{Kind::ForeignOwner, {}});
    return {};
}

}  // namespace

std::expected<fs::FileInfo, StagedFileError> look_at_staged_file(FolderChain& staging, const fs::Path& relative,
                                                                 const std::optional<fs::Owner>& owner) {
    auto place = staged_file_place(staging, relative);
    if (!place) return std::unexpected(place.error());
    const auto& [folder, name] = *place;
    auto info = fs::status_at(*folder, name);
    if (!info) return std::unexpected(StagedFileError{Kind::Io, info.error()});
    // Tested before the regular-file check, so that a link is reported as a link error and not as
    // NotRegular.
    if (info->is_symlink()) return std::unexpected(StagedFileError{Kind::Io, fs::link_error()});
    if (!info->is_regular()) return std::unexpected(StagedFileError{Kind::NotRegular, {}});
    // The owner is looked up as an argument of the call, so this test spares the lookup when no
    // owner is wanted.
    if (owner) {
        if (auto owned = check_owner(fs::owner_at(*folder, name), owner); !owned) return std::unexpected(owned.error());
    }
    return *info;
}

std::expected<fs::File, StagedFileError> open_staged_file(FolderChain& staging, const fs::Path& relative,
                                                          const std::optional<fs::Owner>& owner) {
    auto place = staged_file_place(staging, relative);
    if (!place) return std::unexpected(place.error());
    const auto& [folder, name] = *place;
    auto file = fs::open_read_at(*folder, name);
    if (!file) return std::unexpected(StagedFileError{Kind::Io, file.error()});
    // Judged on the open item, so nothing swapped in after this look is ever read.
    auto info = file->info();
    if (!info) return std::unexpected(StagedFileError{Kind::Io, info.error()});
    if (!info->is_regular()) return std::unexpected(StagedFileError{Kind::NotRegular, {}});
    if (owner) {
        // The owner is read from the open file, not by name, so it belongs to the very file that
        // is returned.
        if (auto owned = check_owner(fs::owner_of(*file), owner); !owned) return std::unexpected(owned.error());
    }
    return std::move(*file);
}

}  // namespace kb
