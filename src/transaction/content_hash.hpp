#pragma once
// SHA-256 of file contents: the content comparison of the install transaction.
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
// The same for a file already open, from its current position.
Result<FileDigest> hash_file_sha256(fs::File& file);

// True when both files have the same length and SHA-256. Both are hashed whole.
Result<bool> files_have_same_content(const fs::Path& a, const fs::Path& b);
// The same for an open file and a file named by its path.
Result<bool> files_have_same_content(fs::File& a, const fs::Path& b);
// The same for two open files, each from its current position.
Result<bool> files_have_same_content(fs::File& a, fs::File& b);

}  // namespace kb
