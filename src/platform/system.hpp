#pragma once
// Small operating-system services: randomness, environment, processes, elevation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace kb::sys {

// Fills the buffer from the system's random generator (getrandom; ProcessPrng on Windows).
void random_bytes(std::span<std::byte> buffer);
// `count` random ASCII letters and digits.
std::string random_alphanumeric(std::size_t count);
// `byte_count` random bytes as lower-case hexadecimal text.
std::string random_hex(std::size_t byte_count);

// An environment variable as UTF-8 text; unset means absent. A value that is not Unicode text
// keeps its exact form (its bytes; on Windows as list_dir gives such a name), no valid UTF-8.
std::optional<std::string> get_env(const char* name);
// An environment variable that names a path, taken as the system stores it; unset means absent.
std::optional<std::filesystem::path> get_env_path(const char* name);

std::uint32_t current_process_id();
// True while a process with this id exists.
bool process_is_running(std::uint32_t pid);

// Whether this process runs elevated: an effective user id of 0 stands in for an elevated token.
Result<bool> is_process_elevated();

// Whole seconds since 1970-01-01 UTC, or the clock's error text when the clock is before 1970.
Result<std::uint64_t> unix_time_seconds();

// The system clock as 100-nanosecond intervals since 1601-01-01 UTC (Windows' own unit).
std::uint64_t system_time_intervals_since_1601();

// The system's name as the update feed knows it: "linux" or "windows".
std::string platform_name();
// The processor's name as the kernel gives it ("x86_64", "aarch64"); "unknown" when unknown.
std::string processor_architecture();

}  // namespace kb::sys
