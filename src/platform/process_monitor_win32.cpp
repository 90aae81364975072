/*
 * Owns a process handle opened with the right to wait and nothing more, and looks at it with a
 * wait of zero length.
 */
#include <windows.h>

#include "platform/process_monitor.hpp"
#include "platform/win32_text.hpp"

namespace kb::sys {

ProcessMonitor& ProcessMonitor::operator=(ProcessMonitor&& other) noexcept {
    if (this != &other) {
        if (handle_ != kNone) ::CloseHandle(handle_);
        handle_ = other.handle_;
        // Emptying the source leaves one owner, so the handle is closed once.
        other.handle_ = kNone;
    }
    return *this;
}

ProcessMonitor::~ProcessMonitor() {
    if (handle_ != kNone) ::CloseHandle(handle_);
}

bool ProcessMonitor::has_ended() const {
    if (handle_ == kNone) return true;
    // Signalled means the process has ended; a failed look counts as ended too.
    return ::WaitForSingleObject(handle_, 0) != WAIT_TIMEOUT;
}

IoResult<ProcessMonitor> open_process_monitor(std::uint32_t pid) {
    if (pid == 0) return io_fail(win32::io_error_from_code(ERROR_INVALID_PARAMETER));
    // While this handle is open the system does not reuse the id, so later looks still concern the
    // same process.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return io_fail(win32::last_io_error());
    return ProcessMonitor(process);
}

}  // namespace kb::sys
