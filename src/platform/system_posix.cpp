/*
 * Provides the system services on Linux through direct kernel and C library calls. The functions
 * share no state and can be called in any order.
 */
#include <signal.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/system.hpp"

namespace kb::sys {

void random_bytes(std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // getrandom may deliver fewer bytes than asked, or be interrupted by a signal, so the loop
        // continues from what is already filled.
        ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // the kernel's generator does not fail once the system is up
        }
        filled += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer. A
    // variable set to nothing gives an empty string, not an absent one.
    return std::string(value);
}

std::optional<std::filesystem::path> get_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::filesystem::path(value);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_is_running(std::uint32_t pid) {
    // To `kill`, 0 means the caller's own process group, so it would wrongly report a running
    // process.
    if (pid == 0) return false;
    // Signal 0 sends nothing and only checks the target. EPERM below means that the process exists
    // but may not be signalled.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

Result<bool> is_process_elevated() { return ::geteuid() == 0; }

Result<std::uint64_t> unix_time_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Tested before the cast to seconds, which rounds toward zero and would turn half a second
    // before 1970 into 0.
    if (now.count() < 0) return fail("second time provided was later than self");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::uint64_t system_time_intervals_since_1601() {
    constexpr std::uint64_t kSecondsFrom1601To1970 = 11'644'473'600;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The offset is added before scaling, so times before 1970 work too: -1 becomes 11644473599.
    auto seconds = static_cast<std::uint64_t>(static_cast<std::int64_t>(now.tv_sec) + kSecondsFrom1601To1970);
    return seconds * 10'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

std::string platform_name() { return "linux"; }

std::string processor_architecture() {
    struct utsname name {};
    if (::uname(&name) == 0) return name.machine;
    return "unknown";
}

}  // namespace kb::sys
