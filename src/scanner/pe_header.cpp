/*
 * Finds an executable's target processor with two small reads: the DOS header, then the six bytes
 * at the offset stored in it. Each step relies on the one before, and the first check that fails
 * ends the call with an empty result.
 */
#include "scanner/pe_header.hpp"

#include <array>
#include <cstddef>

namespace kb::scanner {

namespace {

constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kHeaderOffsetField = 0x3C;
constexpr std::uint32_t kMinHeaderOffset = 64;
constexpr std::uint32_t kMaxHeaderOffset = 0x100000;

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// alignment.
std::uint32_t le32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const std::byte* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8);
}

}  // namespace

std::optional<std::uint16_t> read_pe_machine(const fs::Path& path) {
    auto file = fs::open_read(path);
    if (!file) return std::nullopt;

    std::array<std::byte, kDosHeaderSize> dos{};
    auto got = file->read_full(dos);
    // A short file is not a read error but a smaller count, so both are tested.
    if (!got || *got != dos.size()) return std::nullopt;
    if (dos[0] != std::byte{'M'} || dos[1] != std::byte{'Z'}) return std::nullopt;
    std::uint32_t offset = le32(dos.data() + kHeaderOffsetField);
    if (offset < kMinHeaderOffset || offset > kMaxHeaderOffset) return std::nullopt;

    if (!file->seek(offset)) return std::nullopt;
    std::array<std::byte, 6> pe{};
    got = file->read_full(pe);
    if (!got || *got != pe.size()) return std::nullopt;
    if (pe[0] != std::byte{'P'} || pe[1] != std::byte{'E'} || pe[2] != std::byte{0} || pe[3] != std::byte{0})
        return std::nullopt;
    // The machine field follows the four signature bytes; 64 86 on disk gives 0x8664.
    return le16(pe.data() + 4);
}

}  // namespace kb::scanner
