/*
 * Starts programs with CreateProcessW and talks to them over anonymous pipes. Both run_process and
 * PipedProcess go through make_pipe and start, which hand the child just its own ends. run_process
 * then serves the three streams and a time limit on four threads at once, while PipedProcess keeps
 * its ends between calls and looks into the pipe before reading, so that a read can time out.
 * run_shell uses neither: it exchanges files with a shell under Wine. The parent has to close its
 * copies of the child's ends before the end of a stream can be seen.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/win32_handle.hpp"
#include "platform/win32_text.hpp"
#include "support/subprocess.hpp"

namespace kb::test {

namespace {

using win32::Handle;

std::wstring wide(std::string_view text) {
    auto converted = win32::wide_from_utf8(text);
    if (!converted) throw std::runtime_error("not UTF-8: " + std::string(text));
    return *converted;
}

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    // An empty argument has to be quoted as well, or it would vanish from the command line and
    // shift those after it.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        // Backslashes are special only before a quote. There n of them become 2n + 1, the last one
        // escaping the quote: a\"b has one and is written with three. Before another character
        // they stay as they are.
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::wstring line;
    append_quoted(line, program.wstring());
    for (const auto& argument : arguments) {
        line += L' ';
        append_quoted(line, wide(argument));
    }
    return line;
}

// This process's environment with `extra` ("NAME=value") added or replacing, as a block.
std::wstring environment_block(const std::vector<std::string>& extra) {
    std::vector<std::wstring> added;
    for (const auto& entry : extra) added.push_back(wide(entry));
    // Windows treats variable names without regard to case, so they are compared in upper case: an
    // extra PATH=... replaces an inherited Path=... entry.
    auto name_of = [](const std::wstring& entry) {
        // Names like "=C:" start with '='.
        std::wstring name = entry.substr(0, entry.find(L'=', 1));
        ::CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
        return name;
    };
    std::wstring block;
    wchar_t* current = ::GetEnvironmentStringsW();
    // The block is a run of null-terminated entries closed by an empty one; each step skips an
    // entry and its null.
    for (const wchar_t* e = current; e && *e; e += std::wcslen(e) + 1) {
        std::wstring entry(e);
        bool replaced = false;
        for (const auto& a : added) replaced = replaced || name_of(a) == name_of(entry);
        if (!replaced) block += entry + L'\0';
    }
    if (current) ::FreeEnvironmentStringsW(current);
    for (const auto& a : added) block += a + L'\0';
    block += L'\0';
    return block;
}

struct Pipe {
    Handle read;
    Handle write;
};

// The child's end inheritable, ours not.
Pipe make_pipe(bool child_reads) {
    // Both ends are created inheritable, then the flag is taken off the end this process keeps. If
    // the child held a copy of the writing end of its own input, it would never see that input
    // end.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    Pipe pipe{Handle(r), Handle(w)};
    ::SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

// Starts the program with exactly these three handles inherited, so that processes other
// tests start at the same time never hold our pipes open.
Handle start(const std::filesystem::path& program, const std::vector<std::string>& arguments, HANDLE in, HANDLE out,
             HANDLE err, const std::wstring* environment) {
    // The attribute list keeps a pointer to this array, not a copy, so the array has to live until
    // the list is deleted.
    HANDLE inherited[3] = {in, out, err};
    // The first call gets no buffer and only reports the size needed; the second sets up the list
    // in storage of that size.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        throw std::runtime_error("InitializeProcThreadAttributeList failed");
    // The list may not name a handle twice. PipedProcess passes its output as the error stream
    // when it has no error handle, and then only the first two entries count.
    DWORD count = err == out ? 2 : 3;
    ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE),
                                nullptr, nullptr);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in;
    info.StartupInfo.hStdOutput = out;
    info.StartupInfo.hStdError = err;
    info.lpAttributeList = attributes;
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::wstring line = command_line(program, arguments);
    std::wstring application = program.wstring();
    PROCESS_INFORMATION process{};
    // Without the first flag the handle list would be ignored, and without the second the wide
    // environment block would be read as narrow text. A null environment lets the child inherit
    // this process's.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    BOOL started = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                    environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr, nullptr,
                                    &info.StartupInfo, &process);
    // Taken before the clean-up call, which could change the last error.
    DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!started) throw std::runtime_error("could not start " + program.string() + ": " + win32::system_message(error));
    ::CloseHandle(process.hThread);
    return Handle(process.hProcess);
}

// How long a started program may run before it counts as hung: a hang then fails the test
// that started it instead of the whole test program's time limit.
constexpr DWORD kPatienceMs = 5 * 60 * 1000;

// Waits for the process; one still running after kPatienceMs is ended, and false returned.
bool ended_in_time(HANDLE process) {
    // TerminateProcess only asks for the end and returns at once, hence the second wait, itself
    // limited to ten seconds.
    if (::WaitForSingleObject(process, kPatienceMs) == WAIT_OBJECT_0) return true;
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 10 * 1000);
    return false;
}

// A crash ends a process with an exception code, never with a code of its own choosing.
int exit_code_of(HANDLE process) {
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    // An access violation ends a process with 0xC0000005 and so gives -1, while an ordinary code
    // such as 3 is returned unchanged.
    if (!::GetExitCodeProcess(process, &code) || code >= 0xC0000000u) return -1;
    return static_cast<int>(code);
}

// Reports through ok because it also runs as a thread's work in run_process. Empty input succeeds
// without a call to WriteFile.
void write_all(HANDLE to, std::string_view bytes, bool& ok) {
    ok = true;
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so the bytes go out in pieces of at most 1 MiB. It may
        // also write less than asked, so the loop advances by what was written.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!::WriteFile(to, bytes.data(), chunk, &written, nullptr) || written == 0) {
            ok = false;
            return;
        }
        bytes.remove_prefix(written);
    }
}

// ReadFile fails once the last writing end is closed and the pipe is empty; that is the normal end
// here, not an error to report.
void read_all(HANDLE from, std::string& into) {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

// Our standard error as a handle the child may inherit.
Handle inheritable_error() {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(), &copy, 0,
                           TRUE, DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(copy);
}

// Wine's own export names the Unix path of a Windows one.
std::string unix_path(const std::filesystem::path& path) {
    using UnixName = char* (*)(const wchar_t*);
    auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    // The export exists only in Wine's kernel32, so on Windows itself run_shell ends here with
    // this message.
    if (!unix_name) throw std::runtime_error("the POSIX shell and its tools are reached only under Wine");
    char* name = unix_name(std::filesystem::absolute(path).wstring().c_str());
    if (!name) throw std::runtime_error("no Unix path for " + path.string());
    // The name was allocated on the process heap by Wine and is copied before it is freed.
    std::string text = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return text;
}

// A file that cannot be opened gives an empty string.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ProcessOutcome run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::string& input, const std::vector<std::string>& environment) {
    Pipe in = make_pipe(true), out = make_pipe(false), err = make_pipe(false);
    std::wstring block = environment_block(environment);
    Handle process = start(program, arguments, in.read.get(), out.write.get(), err.write.get(), &block);
    // From here only the child holds these ends. Kept open, they would leave both read_all calls
    // waiting after the child had ended.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    ProcessOutcome outcome;
    bool written = true;
    // Input and both outputs must move at the same time: a child blocked on a full output pipe
    // stops reading its input, and serving one stream after another would leave both sides
    // waiting. Closing the end after the last byte gives the child its end of input.
    std::thread writer([&] {
        write_all(in.write.get(), input, written);
        in.write.reset();
    });
    std::thread error_reader([&] { read_all(err.read.get(), outcome.err); });
    // Ending a hung child closes its pipes, which ends the reads and the write above.
    bool in_time = true;
    std::thread watch([&] { in_time = ended_in_time(process.get()); });
    // The joins come before the checks, because destroying a thread that has not been joined ends
    // the whole program, and because in_time and outcome.err belong to the other threads until
    // then.
    read_all(out.read.get(), outcome.out);
    writer.join();
    error_reader.join();
    watch.join();
    if (!in_time)
        throw std::runtime_error(program.filename().string() + " did not end within " + std::to_string(kPatienceMs / 1000) +
                                 " s and was ended; its standard error: " + outcome.err);
    outcome.exit_code = exit_code_of(process.get());
    return outcome;
}

struct PipedProcess::Handles {
    Handle process;
    Handle to_child;
    Handle from_child;
    bool finished = false;
    int exit_code = -1;
};

PipedProcess::PipedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
    : handles_(std::make_unique<Handles>()) {
    Pipe in = make_pipe(true), out = make_pipe(false);
    // Without a usable standard error of our own, the child's error text goes into its output
    // pipe.
    Handle err = inheritable_error();
    handles_->process = start(program, arguments, in.read.get(), out.write.get(), err ? err.get() : out.write.get(),
                              nullptr);
    handles_->to_child = std::move(in.write);
    handles_->from_child = std::move(out.read);
}

PipedProcess::~PipedProcess() { finish(); }

bool PipedProcess::write(std::string_view bytes) {
    if (!handles_->to_child) return false;
    bool ok = false;
    write_all(handles_->to_child.get(), bytes, ok);
    return ok;
}

std::optional<std::string> PipedProcess::read(std::chrono::milliseconds patience) {
    if (!handles_->from_child) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        DWORD available = 0;
        // Peeking does not block, whereas ReadFile on an empty pipe would wait beyond the patience
        // given.
        if (!::PeekNamedPipe(handles_->from_child.get(), nullptr, 0, nullptr, &available, nullptr))
            return std::nullopt;  // the child's end is closed
        if (available > 0) {
            // Asking for no more than is already there lets ReadFile return at once; longer output
            // comes in pieces of up to 4096 bytes.
            std::string some(std::min<DWORD>(available, 4096), '\0');
            DWORD n = 0;
            if (!::ReadFile(handles_->from_child.get(), some.data(), static_cast<DWORD>(some.size()), &n, nullptr) || n == 0)
                return std::nullopt;
            some.resize(n);
            return some;
        }
        // The deadline is checked after the look into the pipe, so a patience of zero still
        // returns bytes that are waiting.
        if (std::chrono::steady_clock::now() >= deadline) return std::string();
        // An anonymous pipe has no waitable readiness; a short nap keeps this simple.
        ::Sleep(2);
    }
}

// The input is closed before the wait, since a child reading to its end would otherwise run into
// the time limit. The finished flag lets the test call this and the destructor call it again: the
// second call only returns the stored code.
int PipedProcess::finish() {
    if (!handles_->finished) {
        handles_->to_child.reset();
        if (ended_in_time(handles_->process.get())) {
            handles_->exit_code = exit_code_of(handles_->process.get());
        } else {
            // Called from the destructor too, so this cannot throw: the test sees -1.
            std::fprintf(stderr, "a started program did not end within %lu s and was ended\n",
                         static_cast<unsigned long>(kPatienceMs / 1000));
        }
        handles_->process.reset();
        handles_->from_child.reset();
        handles_->finished = true;
    }
    return handles_->exit_code;
}

// Under Wine a Linux program starts through CreateProcessW, but it never gets our pipes and
// its process handle cannot be waited for: the shell writes its output and then its exit
// code into files, the code file renamed into place last, and this side waits for that.
ProcessOutcome run_shell(const std::filesystem::path& folder, const std::string& command) {
    // The process id separates test programs running side by side, the counter the calls within
    // one of them, also from several threads: process 1234 uses kb-shell-1234-0, then
    // kb-shell-1234-1.
    static std::atomic<unsigned> counter{0};
    const auto exchange = std::filesystem::temp_directory_path() /
                          ("kb-shell-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(exchange);
    const std::string there = unix_path(exchange), here = unix_path(folder);
    // The line break before the closing parenthesis keeps a command that ends in a comment from
    // swallowing it. The parentheses send the output of the whole command to the file, and an exit
    // inside them leaves only the subshell, so the code is still written.
    const std::string script = "PATH=/usr/local/bin:/usr/bin:/bin; export PATH; cd '" + here + "' && ( " + command +
                               "\n) >'" + there + "/out' 2>&1; echo $? >'" + there + "/code.part' && mv '" + there +
                               "/code.part' '" + there + "/code'";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    std::wstring line = command_line("Z:\\bin\\sh", {"-c", script});
    PROCESS_INFORMATION process{};
    // No application name is given, so the program is taken from the start of the command line.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &info, &process))
        throw std::runtime_error("could not start the shell: " + win32::system_message(::GetLastError()));
    if (process.hThread) ::CloseHandle(process.hThread);
    if (process.hProcess) ::CloseHandle(process.hProcess);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    // The rename makes the file appear with its content complete, so its existence alone is enough
    // to go on.
    while (!std::filesystem::exists(exchange / "code")) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the shell did not finish: " + command);
        ::Sleep(10);
    }
    ProcessOutcome outcome;
    outcome.out = read_whole(exchange / "out");
    // The file holds the number and a line break, such as "2\n"; stoi stops at the break.
    outcome.exit_code = std::stoi(read_whole(exchange / "code"));
    // A failure to remove the exchange folder is ignored, as the result has already been read.
    std::error_code ignored;
    std::filesystem::remove_all(exchange, ignored);
    return outcome;
}

}  // namespace kb::test
