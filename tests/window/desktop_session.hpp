#pragma once
// What the window tests need around them: a private X server, the program started as a real
// process (as another user when needed), and looks at the screen.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kb::test {

// Leaks inside the desktop toolkit's own libraries (font cache, D-Bus, GLib type system, the
// JavaScript engine) that live until the process ends; the program's own leaks still count.
extern const char* const kToolkitLeakSuppressions;

// A private Xvfb server on a free display; absent when the machine has none.
class TestDisplay {
public:
    static std::optional<TestDisplay> start();
    TestDisplay(TestDisplay&& other) noexcept;
    TestDisplay& operator=(TestDisplay&&) = delete;
    ~TestDisplay();

    const std::string& name() const { return name_; }  // ":N"

    // The windows on screen whose title is exactly `title`, with their size.
    struct WindowInfo {
        int width = 0;
        int height = 0;
    };
    std::vector<WindowInfo> shown_windows_titled(const std::string& title) const;
    // A PNG of the whole screen; false when ImageMagick is not there.
    bool screenshot(const std::filesystem::path& file) const;

private:
    TestDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
    pid_t pid_ = -1;
    std::string name_;
};

// One display for the windows this test process opens itself: the toolkit stays bound to the
// first display it opens. Absent when the machine has no Xvfb.
const TestDisplay* shared_test_display();

// Output of a tool run to its end.
std::string run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     int* exit_code = nullptr);

// The program (or another executable) as a real process with a clean environment.
class ChildProcess {
public:
    struct Options {
        std::filesystem::path program;
        std::vector<std::string> arguments;  // after the program path
        std::map<std::string, std::string> env;
        std::filesystem::path working_directory;
        std::filesystem::path output_folder;  // stdout.txt and stderr.txt go here
        std::optional<uid_t> user;            // switch to this user (and its group) first
    };
    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until standard output or standard error holds `text` (the web view writes the
    // page's console to standard error); false when the time runs out or the process ends first.
    bool wait_for_text(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits for the end; the exit code, or none when the time ran out.
    std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(60));
    void terminate();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

// An unprivileged user the tests can run the program as when they run as root.
struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
};
std::optional<TestUser> unprivileged_user();

}  // namespace kb::test
