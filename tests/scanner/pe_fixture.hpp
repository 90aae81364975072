#pragma once
// Bytes of small Windows executables for identification tests.
#include <cstdint>
#include <string>

namespace kb::test {

// A DOS header with "MZ" and `header_offset` at 0x3C, then "PE\0\0" and the machine value
// at that offset, padded with a little body.
inline std::string pe_image(std::uint16_t machine, std::uint32_t header_offset = 0x80) {
    std::string bytes(header_offset + 6 + 32, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int i = 0; i < 4; ++i) bytes[0x3C + i] = static_cast<char>((header_offset >> (8 * i)) & 0xFF);
    bytes[header_offset] = 'P';
    bytes[header_offset + 1] = 'E';
    bytes[header_offset + 4] = static_cast<char>(machine & 0xFF);
    bytes[header_offset + 5] = static_cast<char>(machine >> 8);
    return bytes;
}

}  // namespace kb::test
