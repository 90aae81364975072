#pragma once
// What a sweep of leftover temporary files asks of a file before it deletes it by name: whether
// the file is this user's own, and whether a writer still holds it. Both are asked through a
// handle that only reads, so a leftover that lost its write permission is no different.
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"

namespace kb::fs {

// The owner this process gives the files it makes: its effective user here; on Windows its
// token's default owner (the user, or the Administrators group for an elevated administrator).
IoResult<Owner> owner_of_new_files();

// Takes a shared lock on the whole file, held until the handle is closed; never waits. False
// when another handle holds the exclusive lock that TempFile takes while it writes.
IoResult<bool> try_lock_shared(File& file);

}  // namespace kb::fs
