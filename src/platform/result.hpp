#pragma once
// A value or the user-facing error sentence that explains why there is none.
#include <expected>
#include <string>

namespace kb {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
    return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace kb
