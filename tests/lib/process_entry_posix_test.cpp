// The program's second start as a real process against a first instance in a forked process of
// its own, as the user nobody when the tests run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "framework/single_instance.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

constexpr unsigned kNobody = 65534;

// Reads what arrives on `fd` within `timeout_ms`; empty when nothing comes.
std::string read_within(int fd, int timeout_ms) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, timeout_ms) != 1) return {};
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A running first instance, in a process of its own as the user nobody when the tests run as
// root (an elevated start takes no part in single instance). Every command line it takes is
// reported as one line of its link (second argument).
class FirstInstance {
public:
    explicit FirstInstance(const std::filesystem::path& runtime_folder) {
        int ready[2], taken[2], stop[2];
        if (::pipe(ready) != 0 || ::pipe(taken) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe failed");
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(taken[0]);
            ::close(stop[1]);
            if (::geteuid() == 0 && (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0))
                std::_Exit(2);
            ::mkdir((runtime_folder / "com.kestrelbloom.manager").c_str(), 0700);
            const int report = taken[1];
            auto claimed = framework::claim_single_instance(
                runtime_folder / "com.kestrelbloom.manager", {{"/opt/kb"}, "/"}, [report](framework::SecondStart start) {
                    std::string line = (start.arguments.size() > 1 ? start.arguments[1] : std::string()) + "\n";
                    [[maybe_unused]] ssize_t n = ::write(report, line.data(), line.size());
                });
            if (!claimed || !std::holds_alternative<std::unique_ptr<framework::InstanceListener>>(*claimed)) std::_Exit(3);
            [[maybe_unused]] ssize_t n = ::write(ready[1], "R", 1);
            char until;
            [[maybe_unused]] ssize_t m = ::read(stop[0], &until, 1);
            std::_Exit(0);
        }
        ::close(ready[1]);
        ::close(taken[1]);
        ::close(stop[0]);
        ready_ = read_within(ready[0], 20'000) == "R";
        ::close(ready[0]);
        taken_fd_ = taken[0];
        stop_fd_ = stop[1];
    }
    ~FirstInstance() {
        ::close(stop_fd_);
        ::waitpid(child_, nullptr, 0);
        ::close(taken_fd_);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return child_; }
    std::string taken(int timeout_ms) { return read_within(taken_fd_, timeout_ms); }

private:
    pid_t child_ = -1;
    bool ready_ = false;
    int taken_fd_ = -1;
    int stop_fd_ = -1;
};

// The program started as the same user as the first instance, with no display: a start that
// carried on to open a window of its own would stop with the toolkit's fatal text instead. It is
// killed after a minute, so that a start that hangs fails its test instead of stopping the run.
test::ProcessOutcome start_program_as_user(const std::vector<std::string>& arguments, const std::filesystem::path& runtime) {
    std::vector<std::string> environment{"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + runtime.string()};
    std::vector<std::string> wrapped{"--signal=KILL", "60"};
    if (::geteuid() == 0) {
        const std::string id = std::to_string(kNobody);
        wrapped.insert(wrapped.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    wrapped.push_back(test::built_program("kestrelbloom").string());
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return test::run_process("/usr/bin/timeout", wrapped, {}, environment);
}

// The runtime folder of the first instance and its later starts, theirs alone.
std::filesystem::path private_runtime_folder(const test::TempDir& dir) {
    const std::filesystem::path runtime = dir / "run";
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    if (::geteuid() == 0) {
        EXPECT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
        for (auto folder = runtime.parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
            struct stat st {};
            if (::stat(folder.c_str(), &st) == 0) ::chmod(folder.c_str(), (st.st_mode & 07777) | 0111);
        }
    }
    return runtime;
}

// `pieces` arguments of 120 KiB each, the first a link (the most one argument may hold is 128 KiB).
std::vector<std::string> link_arguments(std::size_t pieces) {
    std::vector<std::string> arguments(pieces, std::string(120 * 1024, 'a'));
    arguments[0] = "kestrelbloom://plugin/" + arguments[0];
    return arguments;
}

TEST(ProcessEntry, ASecondStartWithAnOversizedCommandLineEndsWithASentenceAndNoWindow) {
    test::TempDir dir;
    const std::filesystem::path runtime = private_runtime_folder(dir);
    FirstInstance first(runtime);
    ASSERT_TRUE(first.ready());

    // Over 1 MiB in all.
    auto refused = start_program_as_user(link_arguments(10), runtime);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(refused.err, "Kestrelbloom is already running and refused this start's command line: it is larger than 1 MiB.\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(first.taken(200), "") << "the running instance took nothing of it";

    auto handed = start_program_as_user({"kestrelbloom://plugin/vintage-delay"}, runtime);
    EXPECT_EQ(handed.exit_code, 0) << handed.err;
    EXPECT_EQ(handed.out + handed.err, "");
    EXPECT_EQ(first.taken(20'000), "kestrelbloom://plugin/vintage-delay\n");
}

// A first instance that does not read (stopped, or hung) lets a message larger than the socket's
// buffer fill it; the later start's send would then wait for good, but the whole hand-over has
// one deadline.
TEST(ProcessEntry, ASecondStartThatAStoppedInstanceDoesNotReadEndsWithASentenceAndNoWindow) {
    test::TempDir dir;
    const std::filesystem::path runtime = private_runtime_folder(dir);
    FirstInstance first(runtime);
    ASSERT_TRUE(first.ready());

    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    // 600 KiB: under the 1 MiB the instance takes, over what the socket holds unread.
    auto unanswered = start_program_as_user(link_arguments(5), runtime);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(unanswered.exit_code, 1) << unanswered.err;
    EXPECT_EQ(unanswered.err, "Kestrelbloom is already running, but it did not answer this start.\n");
    EXPECT_EQ(unanswered.out, "");

    // Running again, the instance takes nothing of the start that left, and serves the next one.
    auto handed = start_program_as_user({"kestrelbloom://plugin/vintage-delay"}, runtime);
    EXPECT_EQ(handed.exit_code, 0) << handed.err;
    EXPECT_EQ(first.taken(20'000), "kestrelbloom://plugin/vintage-delay\n");
}

}  // namespace
}  // namespace kb
