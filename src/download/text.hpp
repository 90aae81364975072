#pragma once
// Small text rules shared by the download modules.
#include <string>
#include <string_view>

namespace kb::download {

// Removes the Unicode White_Space characters (blanks, tabs, line breaks, no-break spaces and
// the like) from both ends of a UTF-8 text.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_start_whitespace(std::string_view text);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kb::download
