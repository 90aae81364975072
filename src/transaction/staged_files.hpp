#pragma once
// Staged files as the install reads them. Each is reached from the staging folder opened
// before, one folder at a time and never through a link, opened without following a link at
// its name, and taken only when the open item is a regular file (and, for the elevated helper,
// belongs to the user who asked). A link or another file put in place of a staged file after
// it was checked is then never read: what is copied and hashed is what was opened.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/folder_handle.hpp"

namespace kb {

inline constexpr std::string_view kForeignStagedFile =
    "A staged file does not belong to the user who asked for the install: ";

// Folders below one opened folder, reached from its handle. The folders of the path before
// stay open, as the files of one folder usually follow each other.
class FolderChain {
public:
    explicit FolderChain(fs::Folder root) : root_(std::move(root)) {}

    const fs::Folder& root() const { return root_; }

    // The folder of `names` below the root; missing folders are made (and remembered in
    // `created`) when `created` is given.
    IoResult<const fs::Folder*> open(std::span<const std::string> names, std::vector<fs::Path>* created = nullptr);

private:
    fs::Folder root_;
    std::vector<std::pair<std::string, fs::Folder>> chain_;
};

// The folder `name` in `parent`, made first when it is missing (and remembered in `created`).
IoResult<fs::Folder> open_or_create_folder_at(const fs::Folder& parent, const std::string& name, fs::FolderUse use,
                                              std::vector<fs::Path>& created);

// Why a staged file was not taken.
struct StagedFileError {
    enum class Kind {
        Io,            // the open or its look failed; a link at any name is a link error
        NotRegular,    // a folder, pipe, device or anything else but a regular file
        ForeignOwner,  // a file of another user
    };
    Kind kind = Kind::Io;
    IoError error;
};

// The staged file at `relative` (a checked relative path) below the chain's root, looked at
// without following a link (a link is a link error) and without opening it. With `owner`, the
// file must belong to that user.
std::expected<fs::FileInfo, StagedFileError> look_at_staged_file(FolderChain& staging, const fs::Path& relative,
                                                                 const std::optional<fs::Owner>& owner);

// Opens the staged file at `relative` (a checked relative path) below the chain's root.
// With `owner`, the file must belong to that user.
std::expected<fs::File, StagedFileError> open_staged_file(FolderChain& staging, const fs::Path& relative,
                                                          const std::optional<fs::Owner>& owner);

}  // namespace kb
