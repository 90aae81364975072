#pragma once
// Trimming of Unicode white space, for texts the web user interface hands in.
#include <string_view>

namespace kb {

// The text without leading and trailing Unicode white space (the White_Space property);
// bytes that are not valid UTF-8 end the trimming.
std::string_view trim_white_space(std::string_view text);

}  // namespace kb
