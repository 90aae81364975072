#pragma once
// Starting a program with administrator rights (ShellExecuteExW with the verb "runas" on
// Windows; pkexec here). The start returns once the elevated program runs, or with the system's
// text of why it was refused. What the program must not show on its command line travels as its
// input, written in full and then closed: standard input here; on Windows a named pipe with a
// random name that only the started process may open, named on its command line.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace kb::sys {

struct ElevatedStart {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program path
    std::string input;                   // its standard input
};

// The start with the system's prompt: pkexec on the search path here, "runas" on Windows.
Result<void> start_elevated(const ElevatedStart& start);

// The started program's side: its input to the end, at most `limit` bytes.
std::expected<std::string, InputFailure> read_elevated_input(std::size_t limit);

// On Windows, the option after the program's own arguments that names the input's pipe.
inline constexpr const char* kElevatedInputPipeOption = "--elevated-input-pipe";

// Runs `pkexec program arguments...` (the `pkexec` given, or the one on the search path).
// Success once pkexec has turned into the program; pkexec's own refusal (exit 126: the prompt
// was dismissed, 127: not authorised) or a failed start gives the system's text.
// Windows has no pkexec: there it fails with the system's "not supported" text.
Result<void> start_elevated_with_pkexec(const ElevatedStart& start, const std::filesystem::path& pkexec = "pkexec");

// Test stand-ins for the prompt. The program starts as a plain second process with the reset
// environment of an elevated start, standard input as above.
enum class TestPromptAnswer {
    Accept,       // the program starts
    Decline,      // the prompt is dismissed: nothing starts
    Hang,         // nobody answers until `hang` has passed; then it is dismissed
    NoHeartbeat,  // the program starts but names no application process, so it ends at once
};
Result<void> start_elevated_for_test(const ElevatedStart& start, TestPromptAnswer answer, std::chrono::milliseconds hang);

// The system's text of a dismissed prompt.
std::string cancelled_prompt_text();

}  // namespace kb::sys
