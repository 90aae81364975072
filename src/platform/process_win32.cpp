#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/process.hpp"
#include "platform/win32_text.hpp"
#include "platform/windows_command_line.hpp"

namespace kb::sys {

namespace {

// The least stack a POSIX system lets a thread have; Windows would round a smaller request up.
constexpr std::size_t kLeastStack = 16 * 1024;

std::string last_error_text() { return win32::system_message(::GetLastError()); }

// The shell's calls want COM on the calling thread; one that already has it keeps it.
class ComScope {
public:
    ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT result_;
};

DWORD WINAPI thread_main(LPVOID arg) {
    (*static_cast<std::function<void()>*>(arg))();
    return 0;
}

}  // namespace

Status start_detached(const std::filesystem::path& program, std::span<const std::string> arguments) {
    auto program_text = win32::utf8_from_wide(program.native());
    if (!program_text) return fail("The program path is not valid text.");
    std::vector<std::string> argv{*program_text};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto line = win32::wide_from_utf8(join_windows_arguments(argv));
    if (!line) return fail("The command line is not valid UTF-8.");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line it is given.
    if (!::CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                          nullptr, &startup, &process))
        return fail(last_error_text());
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

Status open_with_system(const std::string& target) {
    auto wide = win32::wide_from_utf8(target);
    if (!wide) return fail("Failed to open " + target + ": the text is not valid UTF-8");
    ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpFile = wide->c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return fail("Failed to open " + target + ": " + last_error_text());
    return {};
}

Status reveal_in_file_manager(const std::string& path, bool is_folder) {
    auto wide = win32::wide_from_utf8(path);
    if (!wide) return fail("Could not reveal " + path + ": the text is not valid UTF-8");
    std::filesystem::path entry(*wide);
    if (!entry.is_absolute()) return fail("Could not reveal " + path + ": the path is not absolute");
    {
        ComScope com;
        // Explorer opens the parent folder with the entry selected.
        if (PIDLIST_ABSOLUTE item = ::ILCreateFromPathW(entry.c_str())) {
            HRESULT shown = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
            ::ILFree(item);
            if (SUCCEEDED(shown)) return {};
        }
    }
    std::filesystem::path folder = is_folder ? entry : entry.parent_path();
    auto folder_text = win32::utf8_from_wide(folder.native());
    if (!folder_text) return fail("Could not reveal " + path + ": the path is not valid text");
    return open_with_system(*folder_text);
}

void set_env(const char* name, const std::string& value) {
    auto wide_name = win32::wide_from_utf8(name);
    auto wide_value = win32::wide_from_exact_utf8(value);  // a value get_env gave goes back as it was
    if (!wide_name || !wide_value) return;
    // The C runtime keeps a copy of its own for getenv, and passes an empty value on to the
    // system as a removal: the system's own value is set after it.
    ::_wputenv_s(wide_name->c_str(), wide_value->c_str());
    ::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str());
}

void unset_env(const char* name) {
    auto wide_name = win32::wide_from_utf8(name);
    if (!wide_name) return;
    ::_wputenv_s(wide_name->c_str(), L"");
    ::SetEnvironmentVariableW(wide_name->c_str(), nullptr);
}

std::expected<std::string, InputFailure> read_standard_input(std::size_t limit) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::unexpected(InputFailure::Unreadable);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(input, buffer, sizeof buffer, &n, nullptr)) {
            // A pipe whose writer has closed it ends this way.
            if (::GetLastError() == ERROR_BROKEN_PIPE) return bytes;
            return std::unexpected(InputFailure::Unreadable);
        }
        if (n == 0) return bytes;
        bytes.append(buffer, n);
        if (bytes.size() > limit) return std::unexpected(InputFailure::TooLong);
    }
}

bool run_joined_thread(std::size_t stack_bytes, std::function<void()> body) {
    if (stack_bytes < kLeastStack) return false;
    HANDLE thread = ::CreateThread(nullptr, stack_bytes, thread_main, &body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return false;
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return true;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    // Exact, as argv's bytes elsewhere: a path argument that is not Unicode text then fails with
    // the seam's sentence instead of naming another file.
    for (int i = 0; i < count; ++i) arguments.push_back(win32::exact_utf8_from_wide(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

}  // namespace kb::sys
