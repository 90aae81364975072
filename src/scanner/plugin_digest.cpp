/*
 * Computes SHA-256 digests, for a file by streaming its blocks and for a folder by feeding names
 * and contents of its tree into one hash state. The walk can feed a second state with one chosen
 * file, which saves reading that file twice. The feeding order defines the digest, so a change to
 * the sorting, the names or the sequence gives unchanged folders a new digest. An I/O error
 * abandons the work and leaves the states partly fed, so they must not be finished after a
 * failure.
 */
#include "scanner/plugin_digest.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "scanner/entry_names.hpp"

namespace kb::scanner {

namespace {

constexpr std::size_t kReadBlock = 65536;

// Both spellings are needed: the replaced one is sorted and hashed, while only the raw one leads
// back to the item on disk.
struct NamedEntry {
    std::string name;  // UTF-8, invalid parts replaced by U+FFFD
    std::string raw;   // the name on disk
    fs::FileType type;
};

IoResult<std::vector<NamedEntry>> sorted_tree_level(const fs::Path& folder) {
    auto listing = fs::list_dir(folder);
    if (!listing) return io_fail(listing.error());
    std::vector<NamedEntry> entries;
    entries.reserve(listing->size());
    // The order inside the braces matters: initializers run left to right, so the converted copy
    // is made before the raw name is moved away.
    for (auto& entry : *listing) entries.push_back(NamedEntry{lossy_utf8(entry.name), std::move(entry.name), entry.type});
    // Byte order of the UTF-8 names: std::string compares as unsigned char.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const NamedEntry& a, const NamedEntry& b) { return a.name < b.name; });
    // Different raw names can become equal once invalid bytes are replaced; the stable sort leaves
    // those in listing order.
    return entries;
}

}  // namespace

namespace {

// Feeds one file into both hashers from a single read of it.
IoResult<void> hash_file_into_both(const fs::Path& path, Sha256& first, Sha256& second, std::span<std::byte> buffer) {
    auto file = fs::open_read(path);
    if (!file) return io_fail(file.error());
    for (;;) {
        auto n = file->read(buffer);
        if (!n) return io_fail(n.error());
        if (*n == 0) return {};
        // Only the bytes just read are hashed; the rest of the buffer may still hold an earlier
        // block.
        auto piece = buffer.first(*n);
        first.update(piece);
        second.update(piece);
    }
}

IoResult<void> walk_folder_tree(const fs::Path& folder, Sha256& state, ModuleDigest* module) {
    // Depth first with an explicit stack: a folder's tree is fed right after its name,
    // before the next entry's name, however deep the bundle goes.
    struct Level {
        fs::Path folder;
        std::vector<NamedEntry> entries;
        std::size_t next = 0;
    };
    std::vector<std::byte> buffer(kReadBlock);
    auto top = sorted_tree_level(folder);
    if (!top) return io_fail(top.error());
    std::vector<Level> stack;
    stack.push_back(Level{folder, std::move(*top)});
    while (!stack.empty()) {
        // This reference ends with the next push_back, which may move the levels. The position is
        // therefore advanced before a child is pushed, and the level is not used after it.
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            stack.pop_back();
            continue;
        }
        const NamedEntry& entry = level.entries[level.next++];
        fs::Path child = fs::entry_path(level.folder, entry.raw);
        // A folder with a.txt holding "x" and a subfolder sub with b holding "y" feeds a.txt, x,
        // sub, b, y in that order.
        state.update(entry.name);
        if (entry.type == fs::FileType::Directory) {
            auto below = sorted_tree_level(child);
            if (!below) return io_fail(below.error());
            stack.push_back(Level{std::move(child), std::move(*below)});
        } else if (module && !module->fed && child == module->path) {
            // The match is by path equality, so the module's path must equal the one built during
            // the walk. If it does not, fed stays false and the caller has to digest the module
            // itself.
            if (auto fed = hash_file_into_both(child, state, module->state, buffer); !fed) return io_fail(fed.error());
            module->fed = true;
        } else if (auto fed = hash_file_into(child, state, buffer); !fed) {
            return io_fail(fed.error());
        }
    }
    return {};
}

}  // namespace

IoResult<void> hash_folder_tree(const fs::Path& folder, Sha256& state) { return walk_folder_tree(folder, state, nullptr); }

IoResult<void> hash_folder_tree(const fs::Path& folder, Sha256& state, ModuleDigest& module) {
    return walk_folder_tree(folder, state, &module);
}

IoResult<std::string> hash_plugin_sha256(const fs::Path& path, bool is_file) {
    Sha256 state;
    if (is_file) {
        std::array<std::byte, kReadBlock> buffer;
        if (auto fed = hash_file_into(path, state, buffer); !fed) return io_fail(fed.error());
    } else if (auto fed = hash_folder_tree(path, state); !fed) {
        return io_fail(fed.error());
    }
    return state.finish_hex();
}

IoResult<std::string> hash_plugin_sha256(const fs::Path& path) {
    auto info = fs::status(path);
    // A failed status counts as "not a file", so the path takes the folder branch and an error
    // comes from listing it.
    return hash_plugin_sha256(path, info && info->is_regular());
}

}  // namespace kb::scanner
