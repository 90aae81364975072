#pragma once
// A Windows program receives one command-line text and splits it itself (CommandLineToArgvW,
// the C runtime): each argument must be quoted so that the split gives it back unchanged.
#include <span>
#include <string>
#include <string_view>

namespace kb::sys {

// One argument as it must appear on the command line.
std::string quote_windows_argument(std::string_view argument);

// The arguments quoted and joined by single spaces.
std::string join_windows_arguments(std::span<const std::string> arguments);

}  // namespace kb::sys
