#pragma once
// Name rules of plug-in files and folders: extensions, stems and ASCII case-insensitive tests.
#include <optional>
#include <string>
#include <string_view>

namespace kb::scanner {

// The text after the last dot; none when there is no dot or the only dot is the first character.
std::optional<std::string_view> name_extension(std::string_view name);
// The name without its last extension (Foo.vst3 gives Foo, A.b.dll gives A.b).
std::string_view name_stem(std::string_view name);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
std::string to_ascii_lower(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kb::scanner
