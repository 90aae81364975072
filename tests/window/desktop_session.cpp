/*
 * Forks and execs the programs that window tests rely on and collects what they produce. An X
 * server comes up first, and its display name reaches the query and capture tools through DISPLAY;
 * their output returns over a pipe. The program under test writes to two files instead, which the
 * parent rereads while it polls for text or exit. The kernel hands out a child's exit status only
 * once, so the first poll that gets it stores it, and later waits and the destructor rely on that
 * copy.
 */
#include "window/desktop_session.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace kb::test {

const char* const kToolkitLeakSuppressions =
    "leak:libfontconfig.so\n"
    "leak:libdbus-1.so\n"
    "leak:libglib-2.0.so\n"
    "leak:libgobject-2.0.so\n"
    "leak:libgio-2.0.so\n"
    "leak:libgtk-3.so\n"
    "leak:libgdk-3.so\n"
    "leak:libjavascriptcoregtk-4.1.so\n"
    "leak:libwebkit2gtk-4.1.so\n"
    "leak:libX11.so\n"
    "leak:libpango\n"
    "leak:libharfbuzz.so\n"
    "leak:libcairo.so\n";

namespace {

// A file that cannot be opened gives an empty string, so output may be asked for before the child
// has created it.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool executable_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// The pointers refer into `texts`, which must stay alive and unchanged until exec. The closing
// null marks the end of the list for exec.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

const TestDisplay* shared_test_display() {
    // Started on the first call; a failed start is remembered too and not retried. The server
    // stops when statics are destroyed at process exit.
    static std::optional<TestDisplay> display = TestDisplay::start();
    return display ? &*display : nullptr;
}

std::optional<TestDisplay> TestDisplay::start() {
    if (!executable_on_path("Xvfb")) return std::nullopt;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 3);  // dup2 clears close-on-exec
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // No TCP, and any local client may connect: the tests' programs may run as another user.
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-ac", "-screen", "0", "1920x1080x24",
                 static_cast<char*>(nullptr));
        // Reached only when exec fails; _Exit keeps the forked copy from running the parent's exit
        // handlers.
        std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    std::string number;
    pollfd fd{pipe_fds[0], POLLIN, 0};
    // Xvfb picks the display and writes its number and a newline: "99\n" becomes ":99". The ten
    // seconds apply to each byte. If the server dies, its write end closes, read returns 0 and the
    // loop ends.
    while (::poll(&fd, 1, 10000) > 0) {
        char c;
        if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    ::close(pipe_fds[0]);
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return TestDisplay(pid, ":" + number);
}

// The emptied source holds -1, so its destructor does not stop the server that now belongs to the
// new object.
TestDisplay::TestDisplay(TestDisplay&& other) noexcept : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

TestDisplay::~TestDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::vector<TestDisplay::WindowInfo> TestDisplay::shown_windows_titled(const std::string& title) const {
    std::vector<WindowInfo> found;
    std::string tree = run_tool({"xwininfo", "-root", "-children"}, {{"DISPLAY", name_}});
    std::istringstream lines(tree);
    std::string line;
    // With the quotes included, "Plugins" does not match a window titled "My Plugins".
    const std::string quoted = "\"" + title + "\"";
    while (std::getline(lines, line)) {
        auto at = line.find(quoted);
        if (at == std::string::npos) continue;
        // The id runs from the first "0x" to the next space: `0x400003 "Title": ...` gives
        // 0x400003.
        std::string id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
        std::string info = run_tool({"xwininfo", "-id", id}, {{"DISPLAY", name_}});
        // The toolkit's own hidden windows may carry the title too.
        if (info.find("Map State: IsViewable") == std::string::npos) continue;
        WindowInfo window;
        // stoi stops at the first non-digit after the label; a missing label leaves the size at 0.
        if (auto w = info.find("Width: "); w != std::string::npos) window.width = std::stoi(info.substr(w + 7));
        if (auto h = info.find("Height: "); h != std::string::npos) window.height = std::stoi(info.substr(h + 8));
        found.push_back(window);
    }
    return found;
}

bool TestDisplay::screenshot(const std::filesystem::path& file) const {
    if (!executable_on_path("import")) return false;
    int code = -1;
    run_tool({"import", "-window", "root", file.string()}, {{"DISPLAY", name_}}, &code);
    return code == 0 && std::filesystem::exists(file);
}

std::string run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int* exit_code) {
    int pipe_fds[2];
    // This early return leaves `exit_code` untouched, so callers should preset it, as screenshot
    // does with -1.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 2);
        // These are added over the inherited environment, whereas ChildProcess replaces it
        // entirely.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<std::string> args = argv;
        auto c_args = c_strings(args);
        ::execvp(c_args[0], c_args.data());
        std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

ChildProcess::ChildProcess(Options options)
    : out_(options.output_folder / "stdout.txt"), err_(options.output_folder / "stderr.txt") {
    std::vector<std::string> args{options.program.string()};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Output files are opened before the directory and user change, so relative paths still
        // resolve and the target user needs no write access to the folder.
        int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(err, 2);
        // Distinct codes show through wait() which step failed: 126 directory, 125 user, 127 exec.
        if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) std::_Exit(126);
        if (options.user) {
            passwd* user = ::getpwuid(*options.user);
            gid_t gid = user ? user->pw_gid : *options.user;
            // The order matters: after setuid the process may no longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*options.user) != 0) std::_Exit(125);
        }
        auto c_args = c_strings(args);
        auto c_env = c_strings(env);
        ::execve(c_args[0], c_args.data(), c_env.data());
        std::_Exit(127);
    }
}

ChildProcess::~ChildProcess() { terminate(); }

std::string ChildProcess::out() const { return read_all(out_); }
std::string ChildProcess::err() const { return read_all(err_); }

bool ChildProcess::wait_for_text(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto written = [&] { return out().find(text) != std::string::npos || err().find(text) != std::string::npos; };
    while (std::chrono::steady_clock::now() < deadline) {
        if (written()) return true;
        if (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        }
        // Looks once more, because the text may have arrived between the first look and the exit.
        if (status_) return written();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<int> ChildProcess::wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!status_) return std::nullopt;
    // Death by signal follows the shell's convention: SIGTERM, 15, gives 143.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

void ChildProcess::terminate() {
    // Once reaped, the pid may belong to another process, and a failed fork left -1, which kill
    // would take as nearly every process.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    // A child that exits in time has its status stored by wait; otherwise SIGKILL, which cannot be
    // ignored, lets the blocking waitpid finish.
    if (!wait(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
    }
}

std::optional<TestUser> unprivileged_user() {
    // Without root no switch is possible, so the current user serves.
    if (::geteuid() != 0) return TestUser{::geteuid(), ::getegid()};
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return std::nullopt;
    return TestUser{nobody->pw_uid, nobody->pw_gid};
}

}  // namespace kb::test
