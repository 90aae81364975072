/*
 * Trims, repairs and compares text with fixed rules that do not depend on the locale. The trims
 * and lossy_utf8 read characters through decode_at, which reports a length of 1 for a broken
 * sequence so that a scan moves on. The trims return views into their argument, which has to
 * outlive them.
 */
#include "download/text.hpp"

#include <algorithm>
#include <cstdint>

namespace kb::download {

namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i`, with its length; an invalid byte reads as itself.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    auto c = static_cast<unsigned char>(s[i]);
    length = 1;
    if (c < 0x80) return c;
    std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0xFFFD;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C2 A0 gives 0x02, then (0x02 << 6) | 0x20 = 0xA0.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (cc & 0x3F);
    }
    length = n;
    return cp;
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // Three bytes are enough, as the highest white-space character, U+3000, takes three. The loop
    // steps back over continuation bytes to a lead byte, whose sequence must end exactly at `end`.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        std::size_t start = end - n;
        auto c = static_cast<unsigned char>(s[start]);
        if ((c & 0xC0) == 0x80) continue;
        std::size_t length;
        std::uint32_t cp = decode_at(s, start, length);
        return (length == n && is_white_space(cp)) ? n : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length;
        if (!is_white_space(decode_at(text, start, length))) break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t n = white_space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(start, end - start);
}

std::string_view trim_start_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length;
        if (!is_white_space(decode_at(text, start, length))) break;
        start += length;
    }
    return text.substr(start);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length;
        std::uint32_t cp = decode_at(bytes, i, length);
        // decode_at does not check ranges, so overlong forms, surrogates and values above U+10FFFF
        // are turned away here. A real U+FFFD in the input has length 3 and passes.
        bool valid = !(cp == 0xFFFD && length == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80) &&
                     !(length == 2 && cp < 0x80) && !(length == 3 && cp < 0x800) &&
                     !(length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) out.append(bytes.substr(i, length));
        else out += "\xEF\xBF\xBD";
        // Only one byte is skipped after a bad sequence, so C0 80 gives two replacement
        // characters.
        i += valid ? length : 1;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace kb::download
