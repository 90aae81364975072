#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/elevated_start.hpp"
#include "platform/io_error.hpp"

extern char** environ;

namespace kb::sys {

namespace {

using namespace std::chrono_literals;

std::string errno_text(int err) { return io_error_text(io_error_from_errno(err)); }

struct Child {
    pid_t pid = -1;
};

// Writes all of `input` to the pipe and closes it. A reader that is already gone must not end
// this process with SIGPIPE, so the signal is held back on this thread and taken if it came.
void feed_and_close(int fd, const std::string& input) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    std::size_t written = 0;
    bool broken = false;
    while (written < input.size()) {
        ssize_t n = ::write(fd, input.data() + written, input.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            broken = errno == EPIPE;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (broken) {
        timespec none{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Starts `argv` with a pipe on its standard input that receives `input`.
Result<Child> spawn_with_input(const std::vector<std::string>& argv, char* const* environment, const std::string& input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    std::vector<char*> pointers;
    for (const auto& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = -1;
    int err = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (err != 0) {
        ::close(fds[1]);
        return fail(errno_text(err));
    }
    feed_and_close(fds[1], input);
    return Child{pid};
}

// The elevated program lives on by itself; someone must still collect its end.
void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::vector<std::string> command_line(const ElevatedStart& start) {
    std::vector<std::string> argv{start.program.string()};
    argv.insert(argv.end(), start.arguments.begin(), start.arguments.end());
    return argv;
}

std::string first_command_line_element(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.substr(0, text.find('\0'));
}

}  // namespace

std::string cancelled_prompt_text() { return errno_text(ECANCELED); }

Result<void> start_elevated(const ElevatedStart& start) { return start_elevated_with_pkexec(start); }

std::expected<std::string, InputFailure> read_elevated_input(std::size_t limit) { return read_standard_input(limit); }

Result<void> start_elevated_with_pkexec(const ElevatedStart& start, const std::filesystem::path& pkexec) {
    std::vector<std::string> argv{pkexec.string()};
    auto program = command_line(start);
    argv.insert(argv.end(), program.begin(), program.end());
    auto child = spawn_with_input(argv, environ, start.input);
    if (!child) return fail(child.error());
    // pkexec asks, then replaces itself with the program: the process keeps its id and takes
    // the program's command line. Until then it may end with its verdict instead.
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(child->pid, &status, WNOHANG);
        if (done == child->pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 126) return fail(cancelled_prompt_text());
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return fail(errno_text(EACCES));
            if (WIFEXITED(status)) return fail("The elevated start ended with exit code " + std::to_string(WEXITSTATUS(status)) + ".");
            return fail("The elevated start ended abnormally.");
        }
        if (done < 0 && errno != EINTR) return fail(errno_text(errno));
        if (first_command_line_element(child->pid) == program.front()) {
            reap_later(child->pid);
            return {};
        }
        std::this_thread::sleep_for(50ms);
    }
}

Result<void> start_elevated_for_test(const ElevatedStart& start, TestPromptAnswer answer, std::chrono::milliseconds hang) {
    switch (answer) {
        case TestPromptAnswer::Decline: return fail(cancelled_prompt_text());
        case TestPromptAnswer::Hang: std::this_thread::sleep_for(hang); return fail(cancelled_prompt_text());
        case TestPromptAnswer::Accept:
        case TestPromptAnswer::NoHeartbeat: break;
    }
    auto argv = command_line(start);
    if (answer == TestPromptAnswer::NoHeartbeat && argv.size() > 1) argv.back() = "0";
    // An elevated start hands the program a fresh environment, not the caller's, and names
    // the user who asked as pkexec does.
    std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::string user = "PKEXEC_UID=" + std::to_string(::getuid());
    char* const environment[] = {path.data(), user.data(), nullptr};
    auto child = spawn_with_input(argv, environment, start.input);
    if (!child) return fail(child.error());
    reap_later(child->pid);
    return {};
}

}  // namespace kb::sys
