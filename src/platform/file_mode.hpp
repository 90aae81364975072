#pragma once
// A file's access bits, so that a file replacing another (the program file after an update)
// keeps its mode. Through the file seam and its fault hook, like every file call.
#include <cstdint>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace kb::fs {

// The access bits of the file at `path` (POSIX mode & 07777), following links.
IoResult<std::uint32_t> file_permissions(const Path& path);

IoResult<void> set_file_permissions(File& file, std::uint32_t permissions);

}  // namespace kb::fs
