#pragma once
// The machine field of a Windows executable's PE header.
#include <cstdint>
#include <optional>

#include "platform/fs.hpp"

namespace kb::scanner {

inline constexpr std::uint16_t kMachineI386 = 0x014C;
inline constexpr std::uint16_t kMachineAmd64 = 0x8664;
inline constexpr std::uint16_t kMachineArm64 = 0xAA64;
inline constexpr std::uint16_t kMachineArm64Ec = 0xA641;

// The machine value of the file's PE header, or none when the file cannot be opened, is
// shorter than the DOS header, lacks "MZ" or "PE\0\0", or points its header outside
// 64..1 MiB. Failures are never reported: a file without a readable header is identified
// from its path instead.
std::optional<std::uint16_t> read_pe_machine(const fs::Path& path);

}  // namespace kb::scanner
