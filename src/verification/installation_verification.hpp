#pragma once
// Proves file by file that every planned destination holds its staged source's bytes.
// Reads the paths the plan names as they are; writes nothing and takes no lock.
#include <cstdint>
#include <string>

#include "model/install_plan.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb {

struct HexDigest {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hexadecimal
};

// Reads the file in 8,192-byte blocks; a failure gives the `describe_io_error` sentence.
Result<HexDigest> hash_file_sha256_hex(const fs::Path& path);

// Each destination is hashed once and its source compared with it byte for byte, which
// answers as comparing both digests would; several files are verified at once.
Result<InstallationVerification> verify_installed_files(const InstallationPlan& plan);

// As above for the elevated helper: each source is read below the plan's source root through
// folders opened without following links, and must be a regular file of `staged_owner`, the
// user who asked.
Result<InstallationVerification> verify_installed_files(const InstallationPlan& plan, const fs::Owner& staged_owner);

}  // namespace kb
