#pragma once
// UTF-8 checks shared by the JSON reader and writer.
#include <cstddef>
#include <string>
#include <string_view>

namespace kb::utf8 {

// Decodes the character at text[pos]. On success sets `code_point` and returns its length in
// bytes; on an invalid sequence returns 0 and sets `invalid_length` to the length of its longest
// valid-looking start (at least 1), the run one replacement character stands for.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& code_point, std::size_t& invalid_length);

bool is_valid(std::string_view text);

void append(std::string& out, char32_t code_point);

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// As lossy, with every control character (U+0000..U+001F, U+007F..U+009F) written as
// "\u" and four lower-case hex digits, so a quoted name shows what it really holds.
std::string visible(std::string_view text);

}  // namespace kb::utf8
