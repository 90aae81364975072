#pragma once
// Fills each "{}" of a message template with the next argument, in order.
#include <initializer_list>
#include <string>
#include <string_view>

namespace kb {

inline std::string fill_template(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto arg = args.begin();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hole = pattern.find("{}", pos);
        if (hole == std::string_view::npos || arg == args.end()) break;
        out.append(pattern.substr(pos, hole - pos));
        out.append(*arg++);
        pos = hole + 2;
    }
    out.append(pattern.substr(pos));
    return out;
}

}  // namespace kb
