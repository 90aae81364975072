#pragma once
// The file seam's fault hook as the platform's own modules call it. Not for code outside
// src/platform.
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "platform/fs.hpp"

namespace kb::fs::detail {

// The installed hook's answer for a call of kind `op` on `path`; none without a hook.
std::optional<IoError> injected_fault(FileOp op, const Path& path);

// The entries of an open folder, sorted by name bytes, without "." and "..". Takes `fd` over
// (it is closed in every case), so a caller lists through a description of its own.
IoResult<std::vector<DirEntry>> list_open_folder(int fd);

// What a stat of the item says, as the seam reports it.
FileInfo info_of(const struct stat& st);

}  // namespace kb::fs::detail
