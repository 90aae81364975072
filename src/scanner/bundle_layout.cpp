/*
 * Walks plug-in folders to total their sizes, to look for an entry by name, or to gather module
 * files below architecture folders. The walks treat links and errors differently: the name search
 * follows links to folders and passes over what it cannot list, while the other two do not enter
 * links and stop at the first error. Names are compared through the helpers in entry_names,
 * without regard to ASCII case.
 */
#include "scanner/bundle_layout.hpp"

#include <set>
#include <utility>

#include "scanner/entry_names.hpp"

namespace kb::scanner {

// Every walk here keeps its own stack of folders still to visit, so a deeply nested tree
// cannot exhaust the thread's stack.

IoResult<std::uint64_t> folder_size(const fs::Path& folder) {
    std::uint64_t total = 0;
    std::vector<fs::Path> pending{folder};
    while (!pending.empty()) {
        fs::Path current = std::move(pending.back());
        pending.pop_back();
        auto listing = fs::list_dir(current);
        if (!listing) return io_fail(listing.error());
        for (const auto& entry : *listing) {
            fs::Path child = fs::entry_path(current, entry.name);
            // The type comes from the listing, where a link is not a directory, so linked folders
            // are not entered and cannot make the walk loop.
            if (entry.type == fs::FileType::Directory) {
                pending.push_back(std::move(child));
                continue;
            }
            auto info = fs::symlink_status(child);
            if (!info) return io_fail(info.error());
            total += info->size;
        }
    }
    return total;
}

bool folder_contains_named_entry(const fs::Path& folder, std::string_view wanted) {
    // Links to folders are followed, so a link back to an enclosing folder would loop:
    // each folder (by its file identity) is searched once.
    std::set<std::pair<std::uint64_t, std::uint64_t>> visited;
    // `second` is false when the pair was already in the set. Device and inode are needed
    // together, because inode numbers are unique only within one device.
    auto first_visit = [&visited](const fs::FileInfo& info) { return visited.emplace(info.device, info.inode).second; };

    auto root = fs::status(folder);
    if (!root || !root->is_directory()) return false;
    first_visit(*root);
    std::vector<fs::Path> pending{folder};
    while (!pending.empty()) {
        fs::Path current = std::move(pending.back());
        pending.pop_back();
        auto listing = fs::list_dir(current);
        if (!listing) continue;
        std::vector<fs::Path> below;
        for (const auto& entry : *listing) {
            // Every name in this folder is tested before its subfolders are visited. The starting
            // folder's own name is not tested.
            if (equals_ignore_ascii_case(lossy_utf8(entry.name), wanted)) return true;
            fs::Path child = fs::entry_path(current, entry.name);
            if (entry.type != fs::FileType::Directory && entry.type != fs::FileType::Symlink) continue;
            // This status call follows links, so a broken link or a link to a file drops out here.
            // The directory test comes before first_visit, which keeps files out of `visited`.
            auto info = fs::status(child);
            if (info && info->is_directory() && first_visit(*info)) below.push_back(std::move(child));
        }
        // Visit the subfolders in listing order, depth first.
        for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(std::move(*it));
    }
    return false;
}

namespace {

// The extra match works one way only: a search for "arm64ec-win" does not take "arm64-win"
// folders.
bool is_architecture_folder_name(std::string_view name, std::string_view architecture_folder) {
    if (equals_ignore_ascii_case(name, architecture_folder)) return true;
    return architecture_folder == "arm64-win" && equals_ignore_ascii_case(name, "arm64ec-win");
}

// The extension is compared without its dot, so `module_extension` must come without one as well.
// Only extensions of four characters can match.
bool is_module_name(std::string_view name, std::string_view module_extension) {
    auto extension = name_extension(name);
    return extension && extension->size() == 4 && equals_ignore_ascii_case(*extension, module_extension);
}

}  // namespace

// Pass true for `inside_architecture_folder` to take modules directly in `folder` too. After a
// failure `modules` keeps what was appended up to then.
IoResult<void> collect_bundle_modules(const fs::Path& folder, std::string_view module_extension,
                                      std::string_view architecture_folder, bool inside_architecture_folder,
                                      std::vector<fs::Path>& modules) {
    struct Level {
        fs::Path folder;
        bool inside;
        std::vector<fs::DirEntry> entries;
        // Remembers where a folder's listing was left, so the walk resumes there after a subfolder
        // is done and modules come out in depth-first listing order.
        std::size_t next = 0;
    };
    auto top = fs::list_dir(folder);
    if (!top) return io_fail(top.error());
    std::vector<Level> stack;
    stack.push_back(Level{folder, inside_architecture_folder, std::move(*top)});
    while (!stack.empty()) {
        // Pushing a subfolder may reallocate the stack and leave this reference dangling, so
        // `level` must not be used after the push below.
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            stack.pop_back();
            continue;
        }
        const fs::DirEntry& entry = level.entries[level.next++];
        if (entry.type == fs::FileType::Symlink) continue;
        fs::Path child = fs::entry_path(level.folder, entry.name);
        // Once a folder matches, everything deeper counts as inside, whatever the folders between
        // are called.
        bool inside = level.inside || is_architecture_folder_name(lossy_utf8(entry.name), architecture_folder);
        if (entry.type == fs::FileType::Directory) {
            auto listing = fs::list_dir(child);
            if (!listing) return io_fail(listing.error());
            stack.push_back(Level{std::move(child), inside, std::move(*listing)});
        } else if (inside && is_module_name(entry.name, module_extension)) {
            modules.push_back(std::move(child));
        }
    }
    return {};
}

}  // namespace kb::scanner
