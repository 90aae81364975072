/*
 * Tests the process and system helpers: environment variables, the clock, platform names,
 * revealing a file, starting programs and reading standard input. The last two run only on POSIX
 * systems, because they need /bin/sh and fork. What happens in another process is seen from
 * outside, through a file a started program leaves behind or through a child's exit code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kb::sys {
namespace {

// Polls up to 400 times, 25 ms apart, so it gives up after about ten seconds. It sees only that
// the file exists, so a writer must make it appear complete.
bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 400; ++i) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST(Environment, SetAndUnsetReachTheProcessEnvironment) {
    // The empty string comes first because it must read back as a set variable holding nothing,
    // distinct from an unset one.
    const std::string values[] = {"", "C:\\Users\\Caf\xC3\xA9\\AppData\\Roaming", "\xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x8E\xB5"};
    for (const auto& value : values) {
        set_env("KB_PROCESS_TEST_VARIABLE", value);
        EXPECT_EQ(get_env("KB_PROCESS_TEST_VARIABLE"), std::optional<std::string>(value));
    }
    unset_env("KB_PROCESS_TEST_VARIABLE");
    EXPECT_FALSE(get_env("KB_PROCESS_TEST_VARIABLE"));
    unset_env("KB_PROCESS_TEST_VARIABLE");  // unsetting what is not set is no fault
    EXPECT_FALSE(get_env("KB_PROCESS_TEST_VARIABLE"));
}

TEST(Clock, IntervalsSince1601AgreeWithTheUnixClock) {
    auto seconds = unix_time_seconds();
    ASSERT_TRUE(seconds);
    const std::uint64_t intervals = system_time_intervals_since_1601();
    // Ten million intervals of 100 ns make a second, and 11,644,473,600 seconds lie between the
    // start of 1601 and the start of 1970.
    const std::int64_t as_unix = static_cast<std::int64_t>(intervals / 10'000'000) - 11'644'473'600;
    // The clocks are read one after the other, so a second may turn between them.
    EXPECT_LE(std::abs(as_unix - static_cast<std::int64_t>(*seconds)), 1);
}

TEST(Platform, TheFeedNamesOfThisSystem) {
#ifdef _WIN32
    EXPECT_EQ(platform_name(), "windows");
#else
    EXPECT_EQ(platform_name(), "linux");
#endif
#if defined(__x86_64__)
    EXPECT_EQ(processor_architecture(), "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(processor_architecture(), "aarch64");
#endif
}

TEST(Reveal, ARelativePathIsRefusedBeforeAnyFileManagerIsAsked) {
    for (const std::string path : {"relative/file.vst3", "caf\xC3\xA9-\xE2\x82\xAC.vst3"}) {
        auto shown = reveal_in_file_manager(path, false);
        ASSERT_FALSE(shown) << path;
        EXPECT_EQ(shown.error(), "Could not reveal " + path + ": the path is not absolute");
    }
}

#ifndef _WIN32

TEST(StartDetached, ArgumentsReachTheProgramUntouchedByAnyShell) {
    test::TempDir dir;
    const auto out = dir / "arguments.txt";
    // After -c and the script, sh takes the next argument as $0, here the output path, and the
    // remaining five as "$@". The script writes to a .tmp name and renames it, so the awaited file
    // is never seen half written.
    const std::vector<std::string> arguments{
        "-c", "printf '%s|' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string(), "two words", "\"quoted\"", "$HOME", "*",
        "caf\xC3\xA9-\xE2\x82\xAC"};
    ASSERT_TRUE(start_detached("/bin/sh", arguments));
    ASSERT_TRUE(wait_for_file(out));
    EXPECT_EQ(test::read_file(out), "two words|\"quoted\"|$HOME|*|caf\xC3\xA9-\xE2\x82\xAC|");
}

TEST(StartDetached, AMissingProgramIsAnError) {
    test::TempDir dir;
    auto started = start_detached(dir / "no-such-program", {});
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("no-such-program"), std::string::npos) << started.error();
}

// Reads standard input (a file holding `input`, or none at all) in a child process; the exit
// code tells what it got: 0 the expected bytes, 1 other bytes, 2 too long, 3 unreadable.
int read_input_in_child(const std::filesystem::path& file, const std::string& input, std::size_t limit, bool closed) {
    test::write_file(file, input);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(file.c_str(), O_RDONLY);
        // The file is opened before this close; opened afterwards, it would get the free
        // descriptor 0 and become standard input.
        if (closed) ::close(STDIN_FILENO);
        else ::dup2(fd, STDIN_FILENO);
        auto got = read_standard_input(limit);
        // _exit ends the child without running the exit handlers and stream flushes it inherited
        // from the test program.
        if (got) ::_exit(*got == input ? 0 : 1);
        ::_exit(got.error() == InputFailure::TooLong ? 2 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that a signal ended gives -1, which matches no expected code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardInput, ReadToItsEndWithinTheLimit) {
    test::TempDir dir;
    struct Case {
        std::string input;
        std::size_t limit;
        bool closed;
        int expected;
    };
    // The limit is inclusive: the 16 byte JSON text passes at 16 and 4096 bytes at 4096, while
    // 4097 is too long.
    const Case cases[] = {
        {"", 16, false, 0},
        {"{\"secret\":\"abc\"}", 16, false, 0},
        {std::string(4096, 'x'), 4096, false, 0},
        {std::string(4097, 'x'), 4096, false, 2},
        {std::string(100'000, 'x'), 65'536, false, 2},
        {"", 16, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input.size() << " bytes, limit " << c.limit);
        EXPECT_EQ(read_input_in_child(dir / "input", c.input, c.limit, c.closed), c.expected);
    }
}

#endif

}  // namespace
}  // namespace kb::sys
