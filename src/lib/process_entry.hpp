#pragma once
// Where the process starts: one executable is either the elevated helper (chosen by the
// first argument) or the windowed application.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kb {

struct HelperOnceMode {
    std::filesystem::path request_path;
    std::string secret;
};

struct HelperSessionMode {
    std::string session_id;
    std::string secret;
    std::uint32_t application_process_id = 0;
};

// The helper option was given but a value is missing or the process id is not a number.
struct HelperUsageError {};

using HelperMode = std::variant<HelperOnceMode, HelperSessionMode, HelperUsageError>;

// `arguments` with the program path first. None when the command line asks for no helper mode.
std::optional<HelperMode> select_helper_mode(std::span<const std::string> arguments);

// A decimal unsigned 32-bit number: an optional single "+", then digits only.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

struct HelperDispatch {
    bool handled = false;
    int exit_code = 0;  // meaningful only when handled
};

// Runs a helper mode when the first argument asks for one: exit code 0 on success, 1 when
// the helper fails, 2 when a value is missing or the process id is not a number.
HelperDispatch dispatch_helper_mode(std::span<const std::string> arguments);

// The program's entry: a helper mode, or the application. Returns the process's exit code.
int start_program(int argc, char** argv);

}  // namespace kb
