// Windows only: a Windows machine (or Wine) runs these. The probes below are this test program
// started again as a second process with a filter that picks one probe; in a normal run they
// find no probe variable and skip.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/current_executable.hpp"
#include "platform/elevated_start.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/win32_text.hpp"
#include "platform/windows_command_line.hpp"
#include "support/temp_dir.hpp"

namespace kb::sys {
namespace {

// Covers the forms that quoting can break: an empty argument, blanks, quotes, backslashes at the
// end or before a quote, and UTF-8 characters of two, three and four bytes. None holds a line
// break, so the probe can write one argument a line.
const std::vector<std::string> kAwkwardArguments{
    "plain", "", "two words", "say \"hi\"", "C:\\Program Files\\", "a\\\\\"b", "\\\\server\\share name\\",
    "caf\xC3\xA9-\xE2\x82\xAC", "\xE6\xBC\xA2\xE5\xAD\x97", "\xF0\x9F\x8E\xB5 tune"};

// The last line ends in a newline too, so an empty argument still shows: {"a", ""} gives "a\n\n".
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Polls 1200 times with 25 ms between, so it gives up after about 30 seconds. The error_code form
// makes a failed lookup count as "not there yet" instead of throwing.
bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 1200; ++i) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Written aside and moved into place, so that the watcher never reads half a file.
void publish(const std::filesystem::path& path, const std::string& text) {
    test::write_file(path.native() + L".part", text);
    std::filesystem::rename(path.native() + L".part", path);
}

// An empty path means that this process was not started as a probe; the probes skip on it.
std::filesystem::path probe_output() {
    auto out = get_env_path("KB_PROBE_OUT");
    return out ? *out : std::filesystem::path();
}

// Takes what follows the filter on this process's own command line and cuts it at the pipe option.
// From "--gtest_filter=X session-1 4242", then the option and the pipe name, it keeps
// {"session-1", "4242"}.
std::vector<std::string> arguments_after_filter() {
    auto all = command_line_arguments(0, nullptr);
    auto filter = std::find_if(all.begin(), all.end(), [](const std::string& a) { return a.starts_with("--gtest_filter="); });
    if (filter == all.end()) return {};
    std::vector<std::string> rest(std::next(filter), all.end());
    auto option = std::find(rest.begin(), rest.end(), kElevatedInputPipeOption);
    // Without the option, find returned the end and nothing is erased.
    rest.erase(option, rest.end());
    return rest;
}

TEST(WindowsCommandLineProbe, WritesItsArguments) {
    auto out = probe_output();
    if (out.empty()) GTEST_SKIP() << "a probe of another test";
    publish(out, join_lines(arguments_after_filter()));
}

TEST(WindowsCommandLine, TheSystemSplitGivesEachQuotedArgumentBack) {
    auto line = win32::wide_from_utf8("program.exe " + join_windows_arguments(kAwkwardArguments));
    ASSERT_TRUE(line);
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(line->c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 1; i < count; ++i) back.push_back(win32::lossy_utf8_from_wide(split[i]));
    ::LocalFree(split);
    EXPECT_EQ(back, kAwkwardArguments);
}

TEST(StartDetached, AnotherProcessReadsItsWideArgumentsAsUtf8) {
    test::TempDir dir;
    auto program = current_executable();
    ASSERT_TRUE(program);
    // The child gets the variable by inheriting the environment, so it must be set before the
    // start. It is removed before the first assertion that can leave the test, so the probes of
    // this process still skip afterwards.
    set_env("KB_PROBE_OUT", *win32::utf8_from_wide((dir / "arguments.txt").native()));
    std::vector<std::string> arguments{"--gtest_filter=WindowsCommandLineProbe.*"};
    arguments.insert(arguments.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
    auto started = start_detached(*program, arguments);
    unset_env("KB_PROBE_OUT");
    ASSERT_TRUE(started) << started.error();
    // A detached start leaves no exit to wait for here; the published file is the sign that the
    // child has read its arguments.
    ASSERT_TRUE(wait_for_file(dir / "arguments.txt"));
    EXPECT_EQ(test::read_file(dir / "arguments.txt"), join_lines(kAwkwardArguments));
}

TEST(StartDetached, AMissingProgramIsAnError) {
    test::TempDir dir;
    EXPECT_FALSE(start_detached(dir / "no-such-program.exe", {}));
}

TEST(OpenWithSystem, WhatTheSystemCannotOpenIsAnErrorWithItsText) {
    test::TempDir dir;
    // The name holds letters outside ASCII, so the error text must carry the path through as
    // UTF-8. The system's own wording after the colon is left unchecked.
    auto missing = *win32::utf8_from_wide((dir.path() / L"caf\u00e9-\u20ac.kbnothing").native());
    auto opened = open_with_system(missing);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Failed to open " + missing + ": ")) << opened.error();
}

// Opens the hand-over pipe before its rightful reader and writes down what it got.
TEST(ElevatedInputIntruderProbe, TriesToReadThePipe) {
    auto out = probe_output();
    auto name = get_env_path("KB_PROBE_PIPE");
    if (out.empty() || !name) GTEST_SKIP() << "a probe of another test";
    HANDLE pipe = ::CreateFileW(name->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        // A refused open is published as well, because the probe that started this one waits for
        // the file in either case.
        publish(out, "not opened " + std::to_string(::GetLastError()));
        return;
    }
    std::string got;
    char buffer[256];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) got.append(buffer, n);
    // Read before CloseHandle, which may replace the thread's last error.
    DWORD error = ::GetLastError();
    ::CloseHandle(pipe);
    publish(out, "opened, read [" + got + "], then " + std::to_string(error));
}

// The started program: lets an intruder at its pipe first, then reads its input.
TEST(ElevatedInputProbe, ReadsItsInputAfterAnIntruderTried) {
    auto out = probe_output();
    if (out.empty()) GTEST_SKIP() << "a probe of another test";
    auto all = command_line_arguments(0, nullptr);
    // The pipe's name is the argument right after the option; it is passed on to the intruder
    // through KB_PROBE_PIPE.
    auto option = std::find(all.begin(), all.end(), kElevatedInputPipeOption);
    ASSERT_NE(option, all.end());
    ASSERT_NE(std::next(option), all.end());

    set_env("KB_PROBE_PIPE", *std::next(option));
    // The intruder inherits this new value and writes to a file of its own. With the old value it
    // would write to the very file the parent test is waiting for. This probe's own path was read
    // into out beforehand.
    set_env("KB_PROBE_OUT", *win32::utf8_from_wide(out.native() + L".intruder"));
    auto program = current_executable();
    ASSERT_TRUE(program);
    ASSERT_TRUE(start_detached(*program, std::vector<std::string>{"--gtest_filter=ElevatedInputIntruderProbe.*"}));
    // The intruder must be done before the input is read; this wait fixes that order.
    ASSERT_TRUE(wait_for_file(out.native() + L".intruder"));

    auto input = read_elevated_input(65536);
    publish(out, input ? "input [" + *input + "]" : "failed");
    EXPECT_EQ(arguments_after_filter(), (std::vector<std::string>{"session-1", "4242"}));
}

// Three processes take part: this test starts ElevatedInputProbe, which starts
// ElevatedInputIntruderProbe. Their results come back as input.txt and input.txt.intruder.
TEST(ElevatedStart, TheInputReachesTheStartedProcessAndNoOtherOne) {
    test::TempDir dir;
    auto program = current_executable();
    ASSERT_TRUE(program);
    const auto out = dir / "input.txt";
    // Variables reach the probe; the input does not ride on its command line.
    set_env("KB_PROBE_OUT", *win32::utf8_from_wide(out.native()));
    ElevatedStart start{*program, {"--gtest_filter=ElevatedInputProbe.*", "session-1", "4242"},
                        "{\"secret\":\"s3cr3t-\xE2\x82\xAC\"}"};
    auto started = start_elevated_for_test(start, TestPromptAnswer::Accept, {});
    unset_env("KB_PROBE_OUT");
    ASSERT_TRUE(started) << started.error();
    // The probe publishes this file after it has seen the intruder's, so one wait covers both.
    ASSERT_TRUE(wait_for_file(out));
    EXPECT_EQ(test::read_file(out), "input [{\"secret\":\"s3cr3t-\xE2\x82\xAC\"}]");
    // The intruder got in (the pipe lets anyone of this user open it) and was sent away empty.
    const std::string intruder = test::read_file(out.native() + L".intruder");
    // The error number after "then" is left open; what counts is that nothing stands between the
    // brackets.
    EXPECT_TRUE(intruder.starts_with("opened, read [], then")) << intruder;
}

TEST(ElevatedStart, ADismissedPromptIsTheCancelledAnswer) {
    EXPECT_EQ(cancelled_prompt_text(), win32::system_message(ERROR_CANCELLED));
    // The program need not exist: the answer expected is that of the prompt, not that of a missing
    // file.
    ElevatedStart start{"C:\\nowhere\\program.exe", {}, "secret"};
    EXPECT_EQ(start_elevated_for_test(start, TestPromptAnswer::Decline, {}).error(), cancelled_prompt_text());
}

TEST(Platform, TheFeedNamesWindowsAndItsProcessor) {
    EXPECT_EQ(platform_name(), "windows");
    EXPECT_EQ(processor_architecture(), "x86_64");
}

}  // namespace
}  // namespace kb::sys

#endif
