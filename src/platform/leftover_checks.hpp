#pragma once
// What a sweep of leftover temporary files asks of a file before it deletes it by name: whether
// the file is this user's own, and whether a writer still holds it. Both are asked through a
// handle that only reads, so a leftover that lost its write permission is no different.
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"

namespace kb::fs {

// Whether the open file belongs to this process's user: its effective user here; on Windows the
// token's user, or the token's default owner that new files get (the Administrators group for
// an elevated administrator).
IoResult<bool> owned_by_this_user(const File& file);

// Takes a shared lock on the whole file, held until the handle is closed; never waits. False
// when another handle holds the exclusive lock that TempFile takes while it writes.
IoResult<bool> try_lock_shared(File& file);

}  // namespace kb::fs
