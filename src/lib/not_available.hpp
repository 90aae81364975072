#pragma once
// The answer of a command whose body is not part of this build yet.
#include <string>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kb {

inline std::unexpected<std::string> not_available(std::string_view command) {
    return fail(std::string(command) + " is not available in this build yet.");
}

}  // namespace kb
