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
// Each unpaired surrogate becomes U+FFFD.
std::string lossy_utf8_from_wide(std::wstring_view text);

// The system's message for a Windows error code (FormatMessageW), trailing white space removed.
std::string system_message(unsigned long code);
// An operating-system io error for the code, with the system's message.
IoError io_error_from_code(unsigned long code);
// The same for GetLastError.
IoError last_io_error();

}  // namespace kb::win32
