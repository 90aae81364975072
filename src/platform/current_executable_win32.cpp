/*
 * Fetches the running program's path from Windows, growing the buffer until the name fits whole.
 */
#include <windows.h>

#include <string>

#include "platform/current_executable.hpp"
#include "platform/win32_text.hpp"

namespace kb::sys {

IoResult<std::filesystem::path> current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return io_fail(win32::last_io_error());
        // A name that fits gives a count below the size; a cut one gives the size itself, first
        // 260, then 520.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(std::move(buffer));
        }
        buffer.resize(buffer.size() * 2);  // the name was cut to fit
    }
}

}  // namespace kb::sys
