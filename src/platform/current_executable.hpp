#pragma once
// The full path of the running program (GetModuleFileNameW on Windows).
#include <filesystem>

#include "platform/io_error.hpp"

namespace kb::sys {

IoResult<std::filesystem::path> current_executable();

}  // namespace kb::sys
