#include "support/driver_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "support/subprocess.hpp"

namespace kb::test {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

DriverSession::DriverSession(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv_text{built_program("kestrelbloom-driver").string()};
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
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_driver_ = in[1];
    from_driver_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
}

DriverSession::~DriverSession() { finish(); }

int DriverSession::finish() {
    close_fd(to_driver_);
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
    }
    close_fd(from_driver_);
    return exit_code_;
}

std::string DriverSession::read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the driver gave no answer in time");
        pollfd fd{from_driver_, POLLIN, 0};
        int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(from_driver_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the driver ended before it answered");
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

nlohmann::json DriverSession::call(const std::string& cmd, const nlohmann::json& args, std::chrono::milliseconds patience) {
    if (to_driver_ < 0) throw std::runtime_error("the driver session is finished");
    int id = next_id_++;
    std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    for (std::size_t written = 0; written < line.size();) {
        ssize_t n = ::write(to_driver_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("could not write to the driver");
        written += static_cast<std::size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        nlohmann::json answer = nlohmann::json::parse(read_line(deadline));
        // Event lines and answers to nothing asked here are passed over.
        if (answer.contains("id") && answer["id"] == id) return answer;
    }
}

namespace {

constexpr unsigned kUnprivilegedId = 65534;  // nobody, nogroup

DriverRun read_driver_output(ProcessOutcome outcome);

}  // namespace

DriverRun run_driver(const std::vector<nlohmann::json>& requests, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment) {
    std::string input;
    for (const auto& request : requests) input += request.dump() + "\n";
    return read_driver_output(run_process(built_program("kestrelbloom-driver"), arguments, input, environment));
}

DriverRun run_driver_lines(const std::vector<std::string>& lines, const std::vector<std::string>& arguments) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    return read_driver_output(run_process(built_program("kestrelbloom-driver"), arguments, input, {}));
}

DriverRun run_unprivileged_driver(const std::vector<nlohmann::json>& requests,
                                  const std::vector<std::string>& environment) {
    std::string input;
    for (const auto& request : requests) input += request.dump() + "\n";
    const std::string id = std::to_string(kUnprivilegedId);
    return read_driver_output(run_process(
        "/usr/bin/setpriv",
        {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", built_program("kestrelbloom-driver").string()},
        input, environment));
}

bool running_as_root() { return ::geteuid() == 0; }

void give_to_unprivileged_user(const std::filesystem::path& root) {
    if (::lchown(root.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) throw std::runtime_error("chown failed");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (::lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0) throw std::runtime_error("chown failed");
    }
    // The temporary folders above are private to root: let others pass through them.
    for (auto folder = root.parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) ::chmod(folder.c_str(), (st.st_mode & 07777) | 0111);
    }
}

namespace {

DriverRun read_driver_output(ProcessOutcome outcome) {
    DriverRun run;
    run.exit_code = outcome.exit_code;
    run.err = std::move(outcome.err);
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("event")) {
            run.events.push_back(std::move(j));
        } else if (j.contains("id") && j["id"].is_number_integer()) {
            int id = j["id"].get<int>();
            run.answers[id] = std::move(j);
            run.order.push_back(id);
        } else {
            throw std::runtime_error("the driver wrote a line that is neither an answer nor an event: " + line);
        }
    }
    return run;
}

}  // namespace

std::string error_of(const nlohmann::json& answer) {
    if (answer.is_object() && answer.contains("err") && answer["err"].is_string()) return answer["err"].get<std::string>();
    return "<answered ok> " + answer.dump();
}

}  // namespace kb::test
