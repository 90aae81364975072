#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_monitor.hpp"

namespace kb::sys {

ProcessMonitor& ProcessMonitor::operator=(ProcessMonitor&& other) noexcept {
    if (this != &other) {
        if (handle_ != kNone) ::close(handle_);
        handle_ = other.handle_;
        other.handle_ = kNone;
    }
    return *this;
}

ProcessMonitor::~ProcessMonitor() {
    if (handle_ != kNone) ::close(handle_);
}

bool ProcessMonitor::has_ended() const {
    if (handle_ == kNone) return true;
    pollfd entry{handle_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // Readable means the process has ended; a failed look counts as ended too.
    return ready != 0;
}

IoResult<ProcessMonitor> open_process_monitor(std::uint32_t pid) {
    // Id 0 and ids beyond the kernel's range name no process.
    if (pid == 0 || pid > 0x7FFFFFFFu) return io_fail(io_error_from_errno(EINVAL));
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return io_fail(io_error_from_errno(errno));
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return ProcessMonitor(static_cast<int>(fd));
}

}  // namespace kb::sys
