#pragma once
// Watching another process end (OpenProcess with SYNCHRONIZE and a zero wait on Windows; a
// process file descriptor here).
#include <cstdint>

#include "platform/io_error.hpp"

namespace kb::sys {

class ProcessMonitor {
public:
    ProcessMonitor() = default;
    explicit ProcessMonitor(int fd) : fd_(fd) {}
    ProcessMonitor(ProcessMonitor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ProcessMonitor& operator=(ProcessMonitor&& other) noexcept;
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;
    ~ProcessMonitor();

    // A zero-time-out look: true when the process has ended or the look itself failed.
    bool has_ended() const;

private:
    int fd_ = -1;
};

// Fails when no process has this id (or it cannot be watched).
IoResult<ProcessMonitor> open_process_monitor(std::uint32_t pid);

}  // namespace kb::sys
