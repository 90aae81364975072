/*
 * Decodes and encodes UTF-8 one character at a time. The decoder alone judges malformed input: the
 * validity check stops at its first refusal, while the two cleaning functions write U+FFFD for the
 * refused run and step over it by the length the decoder reports. Their loops end because neither
 * length is ever zero.
 */
#include "model/utf8.hpp"

namespace kb::utf8 {

// `pos` must be below text.size(), because the first byte is read without a check.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& code_point, std::size_t& invalid_length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // 80..BF only continue a character, C0 and C1 could only start overlong forms, and F5..FF
        // lie beyond U+10FFFF.
        invalid_length = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (pos + k >= text.size()) {
            invalid_length = k;
            return 0;
        }
        const unsigned char next = byte(pos + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (next < lo || next > hi) {
            // The offending byte is not counted, so it is decoded afresh: E2 41 gives 1, and the
            // "A" survives.
            invalid_length = k;
            return 0;
        }
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    code_point = value;
    return length;
}

bool is_valid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode(text, pos, cp, bad);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

// Expects a Unicode scalar value; surrogates and values above U+10FFFF are not checked for here.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        std::size_t bad = 0;
        const std::size_t n = decode(text, pos, cp, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            pos += bad;
        } else {
            out.append(text.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

std::string visible(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        std::size_t bad = 0;
        const std::size_t n = decode(text, pos, cp, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            pos += bad;
            continue;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            out += "\\u00";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xF];
        } else {
            out.append(text.substr(pos, n));
        }
        pos += n;
    }
    return out;
}

}  // namespace kb::utf8
