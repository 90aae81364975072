#pragma once
// Comparing two paths of plans and records as Windows does: by their components.
#include <string_view>

namespace kb {

// True when both have the same components: the same prefix kind and text, the same root,
// and the same names compared exactly, letter case included. `\` and `/` both separate;
// repeated separators, a trailing separator and inner `.` components do not count.
// Byte-identical paths are equal at once. Touches no file.
bool paths_equal(std::string_view a, std::string_view b);

}  // namespace kb
