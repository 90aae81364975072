/*
 * Starts a program with administrator rights, or plainly for tests, and hands it private input
 * over a named pipe. Both starts share one routine, which creates the pipe, launches through the
 * function it is given, waits for the new process to connect and then writes. The other end is
 * here too: the started program finds the pipe's name among its arguments and reads until the pipe
 * closes. The starting side's pipe operations are overlapped and share one event, so the end of
 * the process or a deadline can cut a wait short.
 */
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/elevated_start.hpp"
#include "platform/system.hpp"
#include "platform/win32_handle.hpp"
#include "platform/win32_text.hpp"
#include "platform/windows_command_line.hpp"

namespace kb::sys {

namespace {

using namespace std::chrono_literals;

// How long the started program has to open its input pipe.
constexpr auto kInputPatience = 30s;
// Builds the name and, in the reader, refuses an argument that does not name a local pipe.
constexpr const wchar_t* kPipePrefix = L"\\\\.\\pipe\\";

using win32::Handle;

// Call this straight after the failed call, before another one replaces the thread's last error.
std::string last_error_text() { return win32::system_message(::GetLastError()); }

// Starts the program whose command line (after the program) is `parameters`; its process handle.
using Launcher = std::function<Result<Handle>(const std::wstring& program, const std::wstring& parameters)>;

Result<Handle> launch_with_prompt(const std::wstring& program, const std::wstring& parameters) {
    // The prompt may want COM on this thread.
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS returns the process handle, needed later to recognise the pipe's client and
    // to notice an early end. NOASYNC finishes the launch before the call returns, as this thread
    // may run no message loop. NO_UI leaves errors to the returned text.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    BOOL started = ::ShellExecuteExW(&info);
    // Read before CoUninitialize, which could overwrite the last error.
    DWORD error = started ? 0 : ::GetLastError();
    // Only a successful CoInitializeEx is balanced. S_FALSE, for a thread already initialised,
    // counts as success; RPC_E_CHANGED_MODE does not.
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (!started) {
        if (error == ERROR_CANCELLED) return fail(cancelled_prompt_text());
        return fail(win32::system_message(error));
    }
    // Without a handle there is no process id to compare the pipe's client with.
    if (!info.hProcess) return fail("The elevated start named no process.");
    return Handle(info.hProcess);
}

// The environment block of this process without the variables an elevated start resets.
std::wstring environment_without_handed_over_values() {
    std::wstring block;
    LPWCH strings = ::GetEnvironmentStringsW();
    if (!strings) return std::wstring(2, L'\0');
    // The block is a run of null-terminated strings ended by an empty one, so each step skips a
    // text and its null.
    for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
        std::wstring_view text(entry);
        bool reset = false;
        // The names keep their "=", so that "ProgramFiles=" does not also match
        // "ProgramFilesW6432=". Case is ignored, as Windows does for variable names.
        for (std::wstring_view name : {L"APPDATA=", L"ProgramFiles=", L"ProgramFiles(x86)="})
            reset = reset || (text.size() >= name.size() &&
                              ::CompareStringOrdinal(text.data(), static_cast<int>(name.size()), name.data(),
                                                     static_cast<int>(name.size()), TRUE) == CSTR_EQUAL);
        if (!reset) block.append(text).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(strings);
    block.push_back(L'\0');
    return block;
}

Result<Handle> launch_plainly(const std::wstring& program, const std::wstring& parameters) {
    // The quotes keep a path with spaces in one argument. CreateProcessW may write into the line,
    // so it gets a string of its own.
    std::wstring line = L"\"" + program + L"\" " + parameters;
    std::wstring environment = environment_without_handed_over_values();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                          environment.data(), nullptr, &startup, &process))
        return fail(last_error_text());
    ::CloseHandle(process.hThread);
    return Handle(process.hProcess);
}

// Waits for an overlapped operation on `handle`, or for `process` to end, or for the deadline.
// True when the operation completed; otherwise it is cancelled.
bool finish(HANDLE handle, OVERLAPPED& operation, HANDLE process, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    HANDLE waits[] = {operation.hEvent, process};
    // A deadline already past gives a negative count; raised to 0 it becomes a plain poll, where
    // -5 cast to DWORD would wait for weeks.
    DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(std::max<long long>(left.count(), 0)));
    DWORD bytes = 0;
    // If both are signalled the lower index wins, so an operation that completed as the process
    // ended still counts. Otherwise the cancelled operation is waited out, because the system may
    // still write to the OVERLAPPED on the caller's stack.
    if (woke == WAIT_OBJECT_0) return ::GetOverlappedResult(handle, &operation, &bytes, FALSE) != 0;
    ::CancelIoEx(handle, &operation);
    ::GetOverlappedResult(handle, &operation, &bytes, TRUE);
    return false;
}

// Waits for the process `expected` to open the pipe; anyone else who opens it first is sent
// away. False when the process ended, the time ran out or the pipe failed.
bool accept_only(HANDLE pipe, HANDLE event, HANDLE process, DWORD expected) {
    // Set once, so clients that are sent away do not extend the 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + kInputPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        OVERLAPPED operation{};
        operation.hEvent = event;
        bool connected = false;
        // A client that connected between the pipe's creation and this call shows up as
        // ERROR_PIPE_CONNECTED, which is a connection and not a failure.
        if (::ConnectNamedPipe(pipe, &operation)) connected = true;
        else if (DWORD error = ::GetLastError(); error == ERROR_PIPE_CONNECTED) connected = true;
        else if (error == ERROR_IO_PENDING) connected = finish(pipe, operation, process, deadline);
        if (!connected) {
            // An ended process stops the wait; after another failure the pipe is disconnected and
            // tried again until the deadline.
            if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return false;
            ::DisconnectNamedPipe(pipe);
            continue;
        }
        ULONG client = 0;
        // Knowing the pipe's name is not enough: the client's process id must be that of the
        // process just started.
        if (::GetNamedPipeClientProcessId(pipe, &client) && client == expected) return true;
        ::DisconnectNamedPipe(pipe);
    }
    return false;
}

// The whole input has a fresh 30 seconds, apart from the time spent waiting for the client.
void write_all(HANDLE pipe, HANDLE event, HANDLE process, const std::string& input) {
    const auto deadline = std::chrono::steady_clock::now() + kInputPatience;
    std::size_t written = 0;
    while (written < input.size()) {
        OVERLAPPED operation{};
        operation.hEvent = event;
        // One piece is at most the pipe's buffer size: 100000 bytes go as 65536 and then 34464.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 1u << 16));
        if (!::WriteFile(pipe, input.data() + written, chunk, nullptr, &operation) && ::GetLastError() != ERROR_IO_PENDING)
            return;
        // A write that succeeds at once also signals the event, so both outcomes take this path.
        if (!finish(pipe, operation, process, deadline)) return;
        DWORD bytes = 0;
        ::GetOverlappedResult(pipe, &operation, &bytes, FALSE);
        written += bytes;
    }
}

// Starts the program with the pipe's name after its arguments, hands `start.input` to it
// alone, then closes the pipe: the reader takes what is buffered and then meets its end.
Result<void> start_with_input_pipe(const ElevatedStart& start, std::vector<std::string> arguments, const Launcher& launch) {
    std::wstring pipe_name = kPipePrefix + std::wstring(L"kestrelbloom-elevated-input-") +
                             *win32::wide_from_utf8(random_hex(16));
    // FIRST_PIPE_INSTANCE makes creation fail if the name already exists, so the program is not
    // pointed at a pipe made by someone else.
    Handle pipe(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 0, 0, nullptr));
    if (!pipe) return fail(last_error_text());
    // Manual reset: an overlapped call clears the event as it starts, and the event then stays set
    // until the next one.
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return fail(last_error_text());

    arguments.push_back(kElevatedInputPipeOption);
    // The pipe exists before the launch, so the program can open it as soon as it runs.
    arguments.push_back(*win32::utf8_from_wide(pipe_name));
    auto parameters = win32::wide_from_utf8(join_windows_arguments(arguments));
    if (!parameters) return fail("The elevated start's arguments are not valid UTF-8.");
    auto process = launch(start.program.native(), *parameters);
    if (!process) return fail(process.error());
    // A program that never takes its input fails on its own; the start itself went ahead.
    if (accept_only(pipe.get(), event.get(), process->get(), ::GetProcessId(process->get())))
        write_all(pipe.get(), event.get(), process->get(), start.input);
    return {};
}

}  // namespace

std::string cancelled_prompt_text() { return win32::system_message(ERROR_CANCELLED); }

Result<void> start_elevated(const ElevatedStart& start) {
    return start_with_input_pipe(start, start.arguments, launch_with_prompt);
}

Result<void> start_elevated_with_pkexec(const ElevatedStart&, const std::filesystem::path&) {
    return fail(win32::system_message(ERROR_NOT_SUPPORTED));
}

Result<void> start_elevated_for_test(const ElevatedStart& start, TestPromptAnswer answer, std::chrono::milliseconds hang) {
    switch (answer) {
        case TestPromptAnswer::Decline: return fail(cancelled_prompt_text());
        case TestPromptAnswer::Hang: std::this_thread::sleep_for(hang); return fail(cancelled_prompt_text());
        case TestPromptAnswer::Accept:
        case TestPromptAnswer::NoHeartbeat: break;
    }
    auto arguments = start.arguments;
    // Changed before the pipe option is appended, so "0" replaces the program's own last argument
    // and not the pipe's name.
    if (answer == TestPromptAnswer::NoHeartbeat && !arguments.empty()) arguments.back() = "0";
    return start_with_input_pipe(start, std::move(arguments), launch_plainly);
}

std::expected<std::string, InputFailure> read_elevated_input(std::size_t limit) {
    auto arguments = command_line_arguments(0, nullptr);
    auto option = std::find(arguments.begin(), arguments.end(), kElevatedInputPipeOption);
    // Without the option, or with nothing after it, the input comes from standard input.
    if (option == arguments.end() || std::next(option) == arguments.end()) return read_standard_input(limit);
    auto name = win32::wide_from_utf8(*std::next(option));
    if (!name || !name->starts_with(kPipePrefix)) return std::unexpected(InputFailure::Unreadable);

    // Busy while the application sends away someone else who opened the pipe first.
    auto open = [&name] {
        // Up to 50 waits of 100 ms, about five seconds in all. An error other than busy returns
        // the empty handle at once.
        for (int attempt = 0; attempt < 50; ++attempt) {
            // Identification only: the application cannot act as this elevated process.
            Handle pipe(::CreateFileW(name->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
            if (pipe || ::GetLastError() != ERROR_PIPE_BUSY) return pipe;
            ::WaitNamedPipeW(name->c_str(), 100);
        }
        return Handle();
    };
    Handle pipe = open();
    if (!pipe) return std::unexpected(InputFailure::Unreadable);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr)) {
            // The writer closing its end is reported this way once the buffered bytes are read, so
            // it marks the normal end of the input.
            if (::GetLastError() == ERROR_BROKEN_PIPE) return bytes;
            return std::unexpected(InputFailure::Unreadable);
        }
        bytes.append(buffer, n);
        // Checked after each read, so at most one buffer beyond the limit is held; exactly `limit`
        // bytes still pass.
        if (bytes.size() > limit) return std::unexpected(InputFailure::TooLong);
    }
}

}  // namespace kb::sys
