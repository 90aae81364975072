#pragma once
// Where the process starts: one executable is either the elevated helper (chosen by the
// first argument) or the windowed application.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "elevated_helper/helper_handover.hpp"
#include "platform/result.hpp"

namespace kb {

// The helper's secret is not on its command line, where other processes can read it: it comes
// with the rest of the hand-over through the elevated start's input.
struct HelperOnceMode {
    std::filesystem::path request_path;
};

struct HelperSessionMode {
    std::string session_id;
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

using HandoverReader = std::function<Result<HelperHandover>()>;

// Runs a helper mode when the first argument asks for one, after reading the hand-over and
// putting its environment in place: exit code 0 on success, 1 when the helper fails, 2 when a
// value is missing (the hand-over included) or the process id is not a number.
HelperDispatch dispatch_helper_mode(std::span<const std::string> arguments,
                                    const HandoverReader& read_handover = read_helper_handover);

// The program's entry: a helper mode, or the application. Returns the process's exit code.
int start_program(int argc, char** argv);

}  // namespace kb
