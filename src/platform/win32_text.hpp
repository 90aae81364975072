#pragma once
// Text of the Win32 layer: UTF-8 to and from the system's UTF-16, and the system's own text of
// an error code. Only the *_win32.cpp sources include this.
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace kb::win32 {

// None when the text is not well-formed UTF-8.
std::optional<std::wstring> wide_from_utf8(std::string_view text);
// None when the text holds an unpaired surrogate.
std::optional<std::string> utf8_from_wide(std::wstring_view text);
// Each unpaired surrogate becomes U+FFFD. Only for text that is shown, never for a name that
// is used again.
std::string lossy_utf8_from_wide(std::wstring_view text);

// The system's own form of a name (or a path, a variable, an argument) as bytes: UTF-8, with
// each unpaired surrogate written as the three bytes its code point would take (WTF-8). Names
// that are Unicode text come out as their UTF-8; the others are no valid UTF-8 and so fail
// wherever they must become text, yet still lead back to their own item.
std::string exact_utf8_from_wide(std::wstring_view text);
// Its reverse: well-formed UTF-8 and the surrogates exact_utf8_from_wide writes; none for any
// other bytes (a surrogate pair written as two lone surrogates among them).
std::optional<std::wstring> wide_from_exact_utf8(std::string_view bytes);

// The system's message for a Windows error code (FormatMessageW), trailing white space removed.
std::string system_message(unsigned long code);
// An operating-system io error for the code, with the system's message.
IoError io_error_from_code(unsigned long code);
// The same for GetLastError.
IoError last_io_error();

}  // namespace kb::win32
