#include "scanner/plugin_digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "scanner/entry_names.hpp"

namespace kb::scanner {

namespace {

constexpr std::size_t kReadBlock = 65536;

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
    for (auto& entry : *listing) entries.push_back(NamedEntry{lossy_utf8(entry.name), std::move(entry.name), entry.type});
    // Byte order of the UTF-8 names: std::string compares as unsigned char.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const NamedEntry& a, const NamedEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace

Sha256State::Sha256State() : ctx_(EVP_MD_CTX_new()) {
    // Allocation failure of a few hundred bytes leaves nothing sensible to do.
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256State::~Sha256State() { EVP_MD_CTX_free(ctx_); }

void Sha256State::update(std::span<const std::byte> data) {
    if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}

void Sha256State::update(std::string_view text) { update(std::as_bytes(std::span(text.data(), text.size()))); }

std::array<std::uint8_t, 32> Sha256State::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &length);
    return digest;
}

std::string sha256_hex(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

IoResult<void> hash_file_into(const fs::Path& path, Sha256State& state) {
    auto file = fs::open_read(path);
    if (!file) return io_fail(file.error());
    std::array<std::byte, kReadBlock> buffer;
    for (;;) {
        auto n = file->read(buffer);
        if (!n) return io_fail(n.error());
        if (*n == 0) return {};
        state.update(std::span(buffer.data(), *n));
    }
}

IoResult<void> hash_folder_tree(const fs::Path& folder, Sha256State& state) {
    // Depth first with an explicit stack: a folder's tree is fed right after its name,
    // before the next entry's name, however deep the bundle goes.
    struct Level {
        fs::Path folder;
        std::vector<NamedEntry> entries;
        std::size_t next = 0;
    };
    auto top = sorted_tree_level(folder);
    if (!top) return io_fail(top.error());
    std::vector<Level> stack;
    stack.push_back(Level{folder, std::move(*top)});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            stack.pop_back();
            continue;
        }
        const NamedEntry& entry = level.entries[level.next++];
        fs::Path child = level.folder / entry.raw;
        state.update(entry.name);
        if (entry.type == fs::FileType::Directory) {
            auto below = sorted_tree_level(child);
            if (!below) return io_fail(below.error());
            stack.push_back(Level{std::move(child), std::move(*below)});
        } else if (auto fed = hash_file_into(child, state); !fed) {
            return fed;
        }
    }
    return {};
}

IoResult<std::string> hash_plugin_sha256(const fs::Path& path) {
    Sha256State state;
    auto info = fs::status(path);
    bool is_file = info && info->is_regular();
    auto fed = is_file ? hash_file_into(path, state) : hash_folder_tree(path, state);
    if (!fed) return io_fail(fed.error());
    return sha256_hex(state.finish());
}

}  // namespace kb::scanner
