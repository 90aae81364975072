#pragma once
// SHA-256 of file contents, the content comparison of the install transaction and the
// create-new copy that never replaces anything.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/result.hpp"

struct evp_md_ctx_st;

namespace kb {

using Sha256Digest = std::array<std::byte, 32>;

// A running SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> data);
    void update(std::string_view data);
    Sha256Digest finish();

private:
    evp_md_ctx_st* context_;
};

// 64 lower-case hexadecimal characters.
std::string to_hex(std::span<const std::byte> bytes);

struct FileDigest {
    std::uint64_t size = 0;  // bytes read
    Sha256Digest sha256{};
};

// Reads the file to its end in 65,536-byte blocks; a failure gives the `describe_io_error` sentence.
Result<FileDigest> hash_file_sha256(const fs::Path& path);

// True when both files have the same length and SHA-256. Both are hashed whole.
Result<bool> files_have_same_content(const fs::Path& a, const fs::Path& b);

// Copies through an 8,192-byte buffer into a new file that must not exist yet, then flushes it
// to disk. A destination this call created is removed again when the copy fails part-way, so
// no truncated file is left to block a retry.
IoResult<void> copy_file_to_new_synced(const fs::Path& source, const fs::Path& destination);

}  // namespace kb
