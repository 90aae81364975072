#pragma once
// SHA-256 over OpenSSL EVP: a running hash, lower-case hexadecimal text and a file hasher.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"

struct evp_md_ctx_st;

namespace kb {

using Sha256Digest = std::array<std::byte, 32>;

// A running SHA-256; spent after `finish` or `finish_hex`.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> data);
    void update(std::string_view text);
    Sha256Digest finish();
    std::string finish_hex();

private:
    evp_md_ctx_st* context_;
};

// Two lower-case hexadecimal characters a byte.
std::string to_hex(std::span<const std::byte> bytes);

// The digest of `text` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view text);

// Feeds the file's bytes (through links) into `hasher` in reads the size of `buffer` and
// returns how many bytes it read. The caller's buffer lets a walk over many files reuse one.
IoResult<std::uint64_t> hash_file_into(const fs::Path& path, Sha256& hasher, std::span<std::byte> buffer);

}  // namespace kb
