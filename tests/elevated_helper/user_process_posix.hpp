#pragma once
// A forked process of the unprivileged user nobody, standing in for another process of the
// user who asked for the helper. Only root can start one.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kb::test {

inline constexpr unsigned kNobody = 65534;

// Drops this (forked) process to the unprivileged user; false when that fails.
inline bool become_unprivileged() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// Runs `work` as nobody; killed and reaped at the latest when the object goes.
class UserProcess {
public:
    template <class Work>
    explicit UserProcess(Work work) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!become_unprivileged()) ::_exit(100);
            ::_exit(work());
        }
    }
    ~UserProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    // Its exit code, or -1.
    int wait() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace kb::test
