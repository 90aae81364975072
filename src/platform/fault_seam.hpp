#pragma once
// The file seam's fault hook as the platform's own modules call it. Not for code outside
// src/platform.
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace kb::fs::detail {

// The installed hook's answer for a call of kind `op` on `path`; none without a hook.
std::optional<IoError> injected_fault(FileOp op, const Path& path);

// The entries of an open folder, sorted by name bytes, without "." and "..". Takes `handle`
// over (it is closed in every case), so a caller lists through a handle of its own.
IoResult<std::vector<DirEntry>> list_open_folder(NativeHandle handle);

// What the system says of an open item, as the seam reports it.
IoResult<FileInfo> info_of_handle(NativeHandle handle);

// The same of the entry `name` in an open folder, a link there not followed.
IoResult<FileInfo> info_at(NativeHandle folder, const std::string& name);

}  // namespace kb::fs::detail
