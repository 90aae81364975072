/*
 * Asks the kernel for the running program's path, doubling the buffer until the answer surely
 * fits.
 */
#include "platform/current_executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kb::sys {

IoResult<std::filesystem::path> current_executable() {
    std::string buffer(4096, '\0');
    while (true) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return io_fail(io_error_from_errno(errno));
        // A full buffer may hold a cut path, so 4096 bytes returned means another try with 8192.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace kb::sys
