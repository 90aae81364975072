#pragma once
// The text the file layer gives an operating-system failure, for a test's expectations: errno's
// message on POSIX, the system's own message of the Windows code on Windows (which differs
// between Windows and Wine, so it is asked of the system, never written out).
#include <string>

#include "platform/io_error.hpp"
#ifdef _WIN32
#include "platform/win32_text.hpp"
#endif

namespace kb::test {

inline std::string os_error_text([[maybe_unused]] int posix_errno, [[maybe_unused]] unsigned long windows_code) {
#ifdef _WIN32
    return io_error_text(win32::io_error_from_code(windows_code));
#else
    return io_error_text(io_error_from_errno(posix_errno));
#endif
}

}  // namespace kb::test
