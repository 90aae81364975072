/*
 * Computes SHA-256 digests through one OpenSSL context that each hasher object owns from
 * construction to destruction. Data goes in through any number of `update` calls, and one
 * finishing call then yields the digest, raw or as hexadecimal text.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace kb {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Only allocation can fail here, and the program cannot go on without its digest.
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::byte> data) {
    if (!data.empty()) EVP_DigestUpdate(context_, data.data(), data.size());
}

void Sha256::update(std::string_view text) { update(std::as_bytes(std::span(text.data(), text.size()))); }

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, reinterpret_cast<unsigned char*>(digest.data()), &length);
    return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string to_hex(std::span<const std::byte> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::byte b : bytes) {
        auto v = static_cast<unsigned>(b);
        // The high half of the byte comes first: 0xAB gives index 10, then 11, so "ab".
        out.push_back(kHex[v >> 4]);
        out.push_back(kHex[v & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    Sha256 hasher;
    hasher.update(text);
    return hasher.finish_hex();
}

// The hasher is not finished here, so a caller can feed more data before or after. When a read
// fails, the bytes of earlier reads are already in the hasher.
IoResult<std::uint64_t> hash_file_into(const fs::Path& path, Sha256& hasher, std::span<std::byte> buffer) {
    auto file = fs::open_read(path);
    if (!file) return io_fail(file.error());
    std::uint64_t total = 0;
    for (;;) {
        auto n = file->read(buffer);
        if (!n) return io_fail(n.error());
        // A read of zero bytes marks the end of the file.
        if (*n == 0) return total;
        hasher.update(std::span<const std::byte>(buffer.data(), *n));
        total += *n;
    }
}

}  // namespace kb
