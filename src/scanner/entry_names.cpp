/*
 * Helpers for splitting, comparing and trimming entry names held as UTF-8 bytes. Those that return
 * a string_view point into the caller's text, which must outlive the result. Case folding covers
 * ASCII letters only, while trimming knows the multi-byte white-space characters as well.
 */
#include "scanner/entry_names.hpp"

#include "model/utf8.hpp"
#include "platform/fs.hpp"

namespace kb::scanner {

namespace {

// Bytes of multi-byte UTF-8 characters lie outside 'A' to 'Z' and pass through unchanged,
// independent of the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::size_t> extension_dot(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension, so ".cache" has none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

}  // namespace

// Takes what follows the last dot: "a.tar.gz" gives "gz". A name ending in a dot gives an empty
// extension, which differs from none.
std::optional<std::string_view> name_extension(std::string_view name) {
    auto dot = extension_dot(name);
    if (!dot) return std::nullopt;
    return name.substr(*dot + 1);
}

std::string_view name_stem(std::string_view name) {
    auto dot = extension_dot(name);
    if (!dot) return name;
    return name.substr(0, *dot);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

namespace {

// Length of the Unicode white-space character at the start of `text`, or 0.
std::size_t white_space_prefix(std::string_view text) {
    if (text.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // substr stops at the end of the text, so a shorter text compares unequal instead of being
    // read past its end.
    auto starts = [text](std::string_view seq) { return text.substr(0, seq.size()) == seq; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
        return 3;
    // U+2000..U+200A
    if (text.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80 &&
        static_cast<unsigned char>(text[2]) >= 0x80 && static_cast<unsigned char>(text[2]) <= 0x8A)
        return 3;
    return 0;
}

// Length of the Unicode white-space character that ends `text`, or 0.
std::size_t white_space_suffix(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        std::string_view tail = text.substr(text.size() - length);
        // The character must fill the whole tail. For "a" followed by E2 80 89, the tails 89 and
        // 80 89 give 0 and the three-byte tail matches.
        if (white_space_prefix(tail) == length) return length;
    }
    return 0;
}

}  // namespace

// Each round removes at least one byte, so both loops end; text of nothing but white space is
// already empty after the first.
std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
    return text;
}

std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }

}  // namespace kb::scanner
