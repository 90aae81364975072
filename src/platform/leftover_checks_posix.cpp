#include "platform/leftover_checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault_seam.hpp"

namespace kb::fs {

IoResult<bool> owned_by_this_user(const File& file) {
    auto owner = owner_of(file);
    if (!owner) return io_fail(owner.error());
    return owner->user_id == static_cast<std::uint32_t>(::geteuid());
}

IoResult<bool> try_lock_shared(File& file) {
    if (auto fault = detail::injected_fault(FileOp::Lock, file.path())) return io_fail(*fault);
    // An open-file-description read lock, which a read-only handle may take; it conflicts with
    // the writer's write lock of the same kind (File::try_lock_exclusive).
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    if (::fcntl(file.native_handle(), F_OFD_SETLK, &range) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    return io_fail(io_error_from_errno(errno));
}

}  // namespace kb::fs
