#pragma once
// SHA-256 of file contents, the content comparison of the install transaction and the
// create-new copy that never replaces anything.
#include <cstdint>

#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "platform/sha256.hpp"

namespace kb {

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
