/*
 * Checks the text that quoting and joining produce, character by character and without starting a
 * process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows_command_line.hpp"

namespace kb::sys {
namespace {

TEST(WindowsCommandLine, ArgumentsAreQuotedOnlyWhereTheSplitNeedsIt) {
    // Before a quote, backslashes are doubled and one more escapes the quote, so the two in a\\"b
    // become five. The one that ends "C:\\Program Files\\" is doubled because the closing quote
    // follows it, while "C:\\plug-ins\\" needs no quotes and stays as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        // Backslashes are literal unless a quote follows them.
        {"C:\\plug-ins\\", "C:\\plug-ins\\"},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"\\\\server\\share name", "\"\\\\server\\share name\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        {"--elevated-install-session", "--elevated-install-session"},
    };
    for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
}

TEST(WindowsCommandLine, ArgumentsJoinWithOneSpace) {
    const std::vector<std::string> none;
    EXPECT_EQ(join_windows_arguments(none), "");
    // The empty argument must be written as "" or it would vanish from the joined line.
    const std::vector<std::string> three{"--elevated-install-helper", "C:\\Users\\A B\\request.json", ""};
    EXPECT_EQ(join_windows_arguments(three), "--elevated-install-helper \"C:\\Users\\A B\\request.json\" \"\"");
}

}  // namespace
}  // namespace kb::sys
