#pragma once
// The file seam's fault hook as the platform's own modules call it. Not for code outside
// src/platform.
#include <optional>

#include "platform/fs.hpp"

namespace kb::fs::detail {

// The installed hook's answer for a call of kind `op` on `path`; none without a hook.
std::optional<IoError> injected_fault(FileOp op, const Path& path);

}  // namespace kb::fs::detail
