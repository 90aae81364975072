/*
 * Trims a UTF-8 text from both ends, one code point at a time, and returns a view into the
 * caller's bytes, not a copy. The front is decoded forwards; at the back the start of the last
 * code point is found by stepping over continuation bytes.
 */
#include "transaction/white_space.hpp"

#include <cstdint>
#include <optional>

namespace kb {

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

struct CodePoint {
    std::uint32_t value;
    std::size_t length;
};

std::optional<CodePoint> decode_at(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return CodePoint{c, 1};
    std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // The mask keeps the payload bits of the lead byte: for E3 80 80 the length is 3, so 0xE3 &
    // 0x0F gives 3, and two shifts by six make 0x3000.
    std::uint32_t value = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    return CodePoint{value, length};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto cp = decode_at(text, begin);
        if (!cp || !is_white_space(cp->value)) break;
        begin += cp->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto cp = decode_at(text, start);
        // A sequence that ends before the current end leaves stray bytes behind it, so trimming
        // stops there.
        if (!cp || start + cp->length != end || !is_white_space(cp->value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace kb
