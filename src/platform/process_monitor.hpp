#pragma once
// Watching another process end (OpenProcess with SYNCHRONIZE and a zero wait on Windows; a
// process file descriptor here).
#include <cstdint>

#include "platform/io_error.hpp"

namespace kb::sys {

class ProcessMonitor {
public:
#ifdef _WIN32
    using Handle = void*;  // a process HANDLE
    static constexpr Handle kNone = nullptr;
#else
    using Handle = int;  // a process file descriptor
    static constexpr Handle kNone = -1;
#endif
    ProcessMonitor() = default;
    explicit ProcessMonitor(Handle handle) : handle_(handle) {}
    ProcessMonitor(ProcessMonitor&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    ProcessMonitor& operator=(ProcessMonitor&& other) noexcept;
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;
    ~ProcessMonitor();

    // A zero-time-out look: true when the process has ended or the look itself failed.
    bool has_ended() const;

private:
    Handle handle_ = kNone;
};

// Fails when no process has this id (or it cannot be watched).
IoResult<ProcessMonitor> open_process_monitor(std::uint32_t pid);

}  // namespace kb::sys
