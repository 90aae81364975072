#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/system.hpp"
#include "platform/win32_text.hpp"

namespace kb::sys {

void random_bytes(std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto want = static_cast<ULONG>(std::min<std::size_t>(buffer.size() - filled, 1u << 20));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(buffer.data() + filled), want,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            std::abort();  // the system generator does not fail once the system is up
        filled += want;
    }
}

std::optional<std::string> get_env(const char* name) {
    auto path = get_env_path(name);
    if (!path) return std::nullopt;
    // As the bytes of a variable elsewhere: a value that is not Unicode text fails where it must
    // become text, never passes as some other text.
    return win32::exact_utf8_from_wide(path->native());
}

std::optional<std::filesystem::path> get_env_path(const char* name) {
    auto wide_name = win32::wide_from_utf8(name);
    if (!wide_name) return std::nullopt;
    // An empty value answers 0 as a missing one does, and leaves the last error as it was.
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
    if (size == 0) {
        // A variable that is set but empty still counts as set.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::filesystem::path();
    }
    std::wstring value(size, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    DWORD written = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), size);
    if (written == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(written);
    return std::filesystem::path(std::move(value));
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool process_is_running(std::uint32_t pid) {
    if (pid == 0) return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
    bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

Result<bool> is_process_elevated() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(io_error_text(win32::last_io_error()));
    TOKEN_ELEVATION elevation{};
    DWORD length = 0;
    BOOL asked = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length);
    ::CloseHandle(token);
    // The error is read after the handle was closed.
    if (!asked) return fail(io_error_text(win32::last_io_error()));
    return elevation.TokenIsElevated != 0;
}

Result<std::uint64_t> unix_time_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) return fail("second time provided was later than self");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::uint64_t system_time_intervals_since_1601() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

std::string platform_name() { return "windows"; }

std::string processor_architecture() {
    // Named as Linux names it. An emulated x64 program sees an x64 machine, whose build it is.
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
        case PROCESSOR_ARCHITECTURE_ARM64: return "aarch64";
        case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
        default: return "unknown";
    }
}

}  // namespace kb::sys
