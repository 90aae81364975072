/*
 * Converts between UTF-8 and UTF-16 by hand and turns Windows error codes into IoError values.
 * encode and decode do the work in the two directions; the public conversions only choose what
 * happens to unpaired surrogates. On the error side last_io_error passes the code to
 * io_error_from_code, which asks system_message for a text that has gone through the lossy
 * conversion. No state is kept here, but last_io_error reads the thread's last-error value, so
 * call it before another Win32 call can replace that value.
 */
#include "platform/win32_text.hpp"

#include <windows.h>

namespace kb::win32 {

namespace {

// Decodes UTF-8; with `surrogates`, also the three-byte forms of unpaired surrogates.
std::optional<std::wstring> encode(std::string_view text, bool surrogates) {
    std::wstring out;
    // Never outgrown: a sequence of one to three bytes gives one UTF-16 unit, and one of four
    // bytes gives two.
    out.reserve(text.size());
    bool lone_high_before = false;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = byte(i);
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        char32_t c;
        // Leads 80 to C1 and F5 to FF reach the final else and fail. The narrowed second byte
        // after E0 and F0 rejects overlong forms; after ED it rejects surrogates unless they are
        // wanted, so ED A0 80 (U+D800) passes only with the flag.
        if (lead < 0x80) { length = 1; c = lead; }
        else if (lead >= 0xC2 && lead <= 0xDF) { length = 2; c = lead & 0x1F; }
        else if (lead == 0xE0) { length = 3; low = 0xA0; c = 0; }
        else if (lead == 0xED) { length = 3; high = surrogates ? 0xBF : 0x9F; c = 0x0D; }
        else if (lead >= 0xE1 && lead <= 0xEF) { length = 3; c = lead & 0x0F; }
        else if (lead == 0xF0) { length = 4; low = 0x90; c = 0; }
        else if (lead == 0xF4) { length = 4; high = 0x8F; c = 4; }  // nothing above U+10FFFF
        else if (lead >= 0xF1 && lead <= 0xF3) { length = 4; c = lead & 0x07; }
        else return std::nullopt;
        // Must come before the loop below, which reads up to length - 1 bytes past the lead.
        if (i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = byte(i + k);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return std::nullopt;
            // E2 82 AC: 2, then 0x82, then 0x20AC.
            c = (c << 6) | (next & 0x3F);
        }
        i += length;
        // A pair written as two lone halves would give a second spelling of one name.
        if (c >= 0xDC00 && c <= 0xDFFF && lone_high_before) return std::nullopt;
        lone_high_before = c >= 0xD800 && c <= 0xDBFF;
        // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and so gives D83D DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

// Does not reject surrogates: Unpaired::Keep relies on U+D800 coming out as ED A0 80. The caller
// keeps c at or below 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Only Fail can make decode return none, so the callers that pass Replace or Keep dereference its
// result without a test.
enum class Unpaired { Fail, Replace, Keep };

// Decodes UTF-16; an unpaired surrogate fails the decoding, becomes U+FFFD or is kept.
std::optional<std::string> decode(std::wstring_view text, Unpaired unpaired) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        // A high surrogate at the very end of the text fails the bound test and is handled as
        // unpaired below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && static_cast<char16_t>(text[i + 1]) >= 0xDC00 &&
            static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (unpaired == Unpaired::Fail) return std::nullopt;
            if (unpaired == Unpaired::Replace) c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::optional<std::wstring> wide_from_utf8(std::string_view text) { return encode(text, false); }

std::optional<std::string> utf8_from_wide(std::wstring_view text) { return decode(text, Unpaired::Fail); }

std::string lossy_utf8_from_wide(std::wstring_view text) { return *decode(text, Unpaired::Replace); }

std::string exact_utf8_from_wide(std::wstring_view text) { return *decode(text, Unpaired::Keep); }

std::optional<std::wstring> wide_from_exact_utf8(std::string_view bytes) { return encode(bytes, true); }

std::string system_message(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer. IGNORE_INSERTS leaves marks such as %1 in place, since no arguments are passed for
    // them.
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || !buffer) return {};
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n' || text.back() == L'\t'))
        text.remove_suffix(1);
    // The view points into the system's buffer, so the copy has to be made before LocalFree.
    std::string message = lossy_utf8_from_wide(text);
    ::LocalFree(buffer);
    return message;
}

IoError io_error_from_code(unsigned long code) {
    // Without a system text the seam's own English table answers.
    return make_windows_io_error(static_cast<int>(code), system_message(code));
}

IoError last_io_error() { return io_error_from_code(::GetLastError()); }

}  // namespace kb::win32
