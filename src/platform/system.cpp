// The parts of the system services that are the same on every system.
#include <algorithm>

#include "platform/system.hpp"

namespace kb::sys {

// Draws 32 random bytes at a time and maps each to a character, drawing again while rejected bytes
// leave the text short.
std::string random_alphanumeric(std::size_t count) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        std::byte b[32];
        random_bytes(b);
        for (std::byte x : b) {
            auto v = static_cast<unsigned>(x);
            if (v >= 248) continue;  // 248 = 4 * 62: keeps the choice uniform
            // Each character has exactly four byte values: 'A' comes from 0, 62, 124 and 186.
            out.push_back(kAlphabet[v % 62]);
            if (out.size() == count) break;
        }
    }
    return out;
}

std::string random_hex(std::size_t byte_count) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(byte_count * 2);
    std::byte b[64];
    while (out.size() < byte_count * 2) {
        // Two characters stand for one byte, so half the text length is the bytes done. For 100
        // bytes the first round takes 64 and the second 36.
        std::size_t want = std::min<std::size_t>(sizeof b, byte_count - out.size() / 2);
        random_bytes(std::span(b, want));
        for (std::size_t i = 0; i < want; ++i) {
            auto v = static_cast<unsigned>(b[i]);
            out.push_back(kHex[v >> 4]);
            out.push_back(kHex[v & 15]);
        }
    }
    return out;
}

}  // namespace kb::sys
