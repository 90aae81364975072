/*
 * Decides from the command line whether this process runs as a helper or as the application. The
 * arguments are first sorted into a helper mode, a usage error or no mode; only a valid mode goes
 * on to read the hand-over and run. With no mode the same arguments move on to the application.
 */
#include "lib/process_entry.hpp"

#include <vector>

#include "elevated_helper/helper_modes.hpp"
#include "lib/app_start.hpp"
#include "model/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kb {

namespace {

// Values handed on as text have any ill-formed sequence replaced by U+FFFD.
std::string as_text(const std::string& argument) { return utf8::lossy(argument); }

}  // namespace

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow on the next step:
        // 4294967295 passes, 4294967296 is refused.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<HelperMode> select_helper_mode(std::span<const std::string> arguments) {
    if (arguments.size() < 2) return std::nullopt;
    // Skips the program path and the option. Values beyond those a mode needs are ignored.
    auto values = arguments.subspan(2);
    if (arguments[1] == "--elevated-install-helper") {
        if (values.empty()) return HelperMode{HelperUsageError{}};
        // The path is converted from the raw argument, not through as_text; if the conversion
        // fails, it is a usage error.
        auto request = fs::path_from_utf8(values[0]);
        if (!request) return HelperMode{HelperUsageError{}};
        return HelperMode{HelperOnceMode{std::move(*request)}};
    }
    if (arguments[1] == "--elevated-install-session") {
        if (values.size() < 2) return HelperMode{HelperUsageError{}};
        // Replacement characters are not digits, so an ill-formed process id is refused as well.
        auto pid = parse_process_id(as_text(values[1]));
        if (!pid) return HelperMode{HelperUsageError{}};
        return HelperMode{HelperSessionMode{as_text(values[0]), *pid}};
    }
    return std::nullopt;
}

HelperDispatch dispatch_helper_mode(std::span<const std::string> arguments, const HandoverReader& read_handover) {
    auto mode = select_helper_mode(arguments);
    if (!mode) return {false, 0};
    if (std::holds_alternative<HelperUsageError>(*mode)) return {true, 2};
    // Read only once the mode is known to be valid, so a usage error returns without touching the
    // hand-over.
    auto handover = read_handover();
    if (!handover) return {true, 2};
    // Has to come before the helper runs, which then finds its environment in place.
    apply_helper_environment(*handover);
    const std::string secret = as_text(handover->secret);
    Status outcome;
    if (auto* once = std::get_if<HelperOnceMode>(&*mode))
        outcome = run_elevated_helper_once(once->request_path, secret);
    else if (auto* session = std::get_if<HelperSessionMode>(&*mode))
        outcome = run_elevated_helper_session(session->session_id, secret, session->application_process_id);
    // A helper's error sentence is dropped: nothing is printed, shown or stored.
    return {true, outcome ? 0 : 1};
}

int start_program(int argc, char** argv) {
    std::vector<std::string> arguments = sys::command_line_arguments(argc, argv);
    // Comes before run_app, which takes over the argument list by move.
    if (auto helper = dispatch_helper_mode(arguments); helper.handled) return helper.exit_code;
    return run_app(std::move(arguments));
}

}  // namespace kb
