/*
 * Starts programs with fork and exec and talks to them over pipes. run_process feeds the input and
 * gathers both output streams in a single poll loop, then reaps the child. PipedProcess keeps its
 * pipe ends and the process id between calls, so the caller decides when to write, read and
 * finish; run_shell leaves the plumbing to popen. After each fork the parent closes its copies of
 * the child's ends, because a reader sees the end of a stream only once no process holds the
 * writing end.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace kb::test {

namespace {

// Sets the caller's variable to -1, the mark for a closed end, so a second call does nothing and
// the poll loop can test the descriptor itself.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ProcessOutcome run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::string& input, const std::vector<std::string>& environment) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of argv_text, which must not change between here and
    // the exec.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Names are compared up to the first '=': an extra PATH=/x drops the inherited PATH=/bin,
        // so the child does not get both.
        for (const auto& extra : environment) replaced = replaced || extra.substr(0, extra.find('=')) == name;
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes as 0, 1 and
    // 2 do not carry the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // When exec fails the child leaves with 127, which the caller gets as the exit code. _exit
    // skips the exit handlers and buffered output copied from the parent.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // SIGPIPE is ignored, from here on for the whole process, so that writing to a child that
    // stopped reading fails with EPIPE instead of ending the tests. The end is non-blocking
    // because a large write could otherwise stall while the child waits for its own output to be
    // read.
    int to_child = in[1], from_out = out[0], from_err = err[0];
    ::signal(SIGPIPE, SIG_IGN);
    ::fcntl(to_child, F_SETFL, O_NONBLOCK);

    ProcessOutcome outcome;
    std::size_t written = 0;
    if (input.empty()) close_fd(to_child);
    while (to_child >= 0 || from_out >= 0 || from_err >= 0) {
        pollfd fds[3];
        int n = 0;
        if (to_child >= 0) fds[n++] = {to_child, POLLOUT, 0};
        if (from_out >= 0) fds[n++] = {from_out, POLLIN, 0};
        if (from_err >= 0) fds[n++] = {from_err, POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == to_child) {
                ssize_t w = ::write(to_child, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A full pipe (EAGAIN) is tried again on the next round. Another failure counts
                // the rest as written, so the end is closed and reading goes on.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written == input.size()) close_fd(to_child);
            } else {
                char buffer[4096];
                ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
                if (r <= 0) {
                    if (fds[i].fd == from_out) close_fd(from_out);
                    else close_fd(from_err);
                } else {
                    (fds[i].fd == from_out ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(r));
                }
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and gives -1.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

struct PipedProcess::Handles {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    int exit_code = -1;
};

PipedProcess::PipedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
    : handles_(std::make_unique<Handles>()) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC)) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    handles_->pid = ::fork();
    if (handles_->pid < 0) throw std::runtime_error("fork failed");
    if (handles_->pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    handles_->to_child = in[1];
    handles_->from_child = out[0];
    ::signal(SIGPIPE, SIG_IGN);
}

PipedProcess::~PipedProcess() { finish(); }

bool PipedProcess::write(std::string_view bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        if (handles_->to_child < 0) return false;
        ssize_t n = ::write(handles_->to_child, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> PipedProcess::read(std::chrono::milliseconds patience) {
    if (handles_->from_child < 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The time left is worked out anew on each pass: with 100 ms of patience and an
        // interruption after 40, the next poll waits at most 60.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::string();
        pollfd fd{handles_->from_child, POLLIN, 0};
        int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(handles_->from_child, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }
}

// Closing the input comes first, since a child that reads to the end of its input would otherwise
// never exit. Clearing pid makes a later call, such as the destructor's, return the stored code
// without waiting again.
int PipedProcess::finish() {
    close_fd(handles_->to_child);
    if (handles_->pid > 0) {
        int status = 0;
        while (::waitpid(handles_->pid, &status, 0) < 0 && errno == EINTR) {
        }
        handles_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        handles_->pid = -1;
    }
    close_fd(handles_->from_child);
    return handles_->exit_code;
}

ProcessOutcome run_shell(const std::filesystem::path& folder, const std::string& command) {
    std::string full = "cd '" + folder.string() + "' && " + command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    ProcessOutcome outcome;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) outcome.out.append(buffer, n);
    int status = ::pclose(pipe);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace kb::test
