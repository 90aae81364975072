/*
 * Feeds files through SHA-256 block by block and compares two by length and digest, so neither is
 * held whole in memory. Each comparison hashes its first file, returns at once if that fails, and
 * otherwise leaves the verdict to `same_digests`.
 */
#include "transaction/content_hash.hpp"

#include <array>

#include "model/errors.hpp"

namespace kb {

Result<FileDigest> hash_file_sha256(const fs::Path& path) {
    Sha256 hasher;
    std::array<std::byte, 65536> buffer;
    auto size = hash_file_into(path, hasher, buffer);
    if (!size) return fail(describe_io_error(size.error()));
    return FileDigest{*size, hasher.finish()};
}

// Leaves the file at its end: a second call without moving back would count 0 bytes.
Result<FileDigest> hash_file_sha256(fs::File& file) {
    Sha256 hasher;
    std::array<std::byte, 65536> buffer;
    std::uint64_t size = 0;
    for (;;) {
        auto n = file.read(buffer);
        if (!n) return fail(describe_io_error(n.error()));
        if (*n == 0) break;
        // A read may fill only part of the buffer, so just the first `*n` bytes count; the rest is
        // stale.
        hasher.update(std::span<const std::byte>(buffer.data(), *n));
        size += *n;
    }
    return FileDigest{size, hasher.finish()};
}

namespace {

// An unreadable file is a failure, not `false`, so it never passes for different content.
Result<bool> same_digests(const Result<FileDigest>& first, const Result<FileDigest>& second) {
    if (!first) return fail(first.error());
    if (!second) return fail(second.error());
    return first->size == second->size && first->sha256 == second->sha256;
}

}  // namespace

Result<bool> files_have_same_content(const fs::Path& a, const fs::Path& b) {
    auto first = hash_file_sha256(a);
    if (!first) return fail(first.error());
    return same_digests(first, hash_file_sha256(b));
}

Result<bool> files_have_same_content(fs::File& a, const fs::Path& b) {
    auto first = hash_file_sha256(a);
    if (!first) return fail(first.error());
    return same_digests(first, hash_file_sha256(b));
}

Result<bool> files_have_same_content(fs::File& a, fs::File& b) {
    auto first = hash_file_sha256(a);
    if (!first) return fail(first.error());
    return same_digests(first, hash_file_sha256(b));
}

}  // namespace kb
