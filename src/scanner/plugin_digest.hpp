#pragma once
// SHA-256 digests of plug-in files and bundle trees.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.hpp"

struct evp_md_ctx_st;

namespace kb::scanner {

// A running SHA-256 state.
class Sha256State {
public:
    Sha256State();
    ~Sha256State();
    Sha256State(const Sha256State&) = delete;
    Sha256State& operator=(const Sha256State&) = delete;

    void update(std::span<const std::byte> data);
    void update(std::string_view text);
    // The 32-byte digest; the state is spent afterwards.
    std::array<std::uint8_t, 32> finish();

private:
    evp_md_ctx_st* ctx_;
};

// 64 lower-case hexadecimal characters.
std::string sha256_hex(const std::array<std::uint8_t, 32>& digest);

// Feeds the file's bytes (through links) in 64 KiB reads.
IoResult<void> hash_file_into(const fs::Path& path, Sha256State& state);
// Feeds a folder's tree: per folder the entries sorted by the bytes of their UTF-8 names,
// each name followed by its folder's tree or its content, with no separators, so the
// digest does not depend on the folder's own name.
IoResult<void> hash_folder_tree(const fs::Path& folder, Sha256State& state);
// A file's digest, or for a folder its tree digest, as hexadecimal text.
IoResult<std::string> hash_plugin_sha256(const fs::Path& path);

}  // namespace kb::scanner
