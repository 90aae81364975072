#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "framework/single_instance.hpp"
#include "platform/system.hpp"

namespace kb::framework {
namespace {

// The running instance's one-byte answers to a second start.
constexpr char kTaken = '1';
constexpr char kTooLarge = 'L';
constexpr char kUnreadable = 'U';

constexpr int kPeerTimeoutMs = 5000;

std::string errno_text(const char* what, int code) {
    return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) return fail("The instance socket path " + text + " is too long.");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Without a deadline: the listener answers a start that may have stopped reading.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

using Clock = std::chrono::steady_clock;

int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on `fd`; false on time-out or failure.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd one{fd, events, 0};
    while (true) {
        int n = ::poll(&one, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Waits until `fd` is readable; false on time-out, failure, or a wake of the stop pipe.
bool wait_readable(int fd, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (true) {
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (wake_fd < 0 || fds[1].revents == 0);
    }
}

enum class Sent { All, Failed, TimedOut };

// Sends through a non-blocking socket until all is sent or the deadline passes: an instance
// that has stopped reading fills the socket's buffer, and a blocking send would wait for good.
Sent send_until(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= deadline) return Sent::TimedOut;
            (void)wait_for(fd, POLLOUT, milliseconds_until(deadline));
            continue;
        }
        return Sent::Failed;
    }
    return Sent::All;
}

using Claimed = std::variant<std::unique_ptr<InstanceListener>, Forwarded, NotHandedOver>;

constexpr const char* kCouldNotReach = "Kestrelbloom is already running, but this start could not reach it";
constexpr const char* kDidNotAnswer = "Kestrelbloom is already running, but it did not answer this start.";

// Called while another process holds the instance lock: whatever happens, this start does not
// carry on as a second window. The whole hand-over (connect, send, answer) has one deadline, so
// a stopped instance cannot hold this start for good.
Claimed forward(const sockaddr_un& address, const SecondStart& start) {
    const auto deadline = Clock::now() + kHandOverDeadline;
    const std::string message = encode_second_start(start);
    while (true) {
        Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (client.get() < 0) return NotHandedOver{errno_text(kCouldNotReach, errno)};
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // A refusal may come while the message is still being sent (the instance stops
            // reading and closes), so the answer is read whether or not sending succeeded.
            Sent sent = send_until(client.get(), message, deadline);
            if (sent == Sent::TimedOut) return NotHandedOver{kDidNotAnswer};
            if (sent == Sent::All) (void)::shutdown(client.get(), SHUT_WR);
            if (!wait_for(client.get(), POLLIN, milliseconds_until(deadline))) return NotHandedOver{kDidNotAnswer};
            char answer = 0;
            if (::recv(client.get(), &answer, 1, 0) != 1)
                return NotHandedOver{"Kestrelbloom is already running, but it did not take this start's command line."};
            switch (answer) {
                case kTaken: return Forwarded{};
                case kTooLarge:
                    return NotHandedOver{"Kestrelbloom is already running and refused this start's command line: it is "
                                         "larger than 1 MiB."};
                default:
                    return NotHandedOver{"Kestrelbloom is already running and could not read this start's command line."};
            }
        }
        int code = errno;
        // The first instance may hold the lock a moment before it listens; a full backlog
        // (EAGAIN) is an instance that does not accept.
        if (code != ENOENT && code != ECONNREFUSED && code != EAGAIN) return NotHandedOver{errno_text(kCouldNotReach, code)};
        if (Clock::now() >= deadline)
            return code == EAGAIN ? NotHandedOver{kDidNotAnswer} : NotHandedOver{errno_text(kCouldNotReach, code)};
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace

struct InstanceListener::Channel {
    Fd lock;
    Fd listener;
    std::filesystem::path socket_path;
    int wake_fds[2] = {-1, -1};

    Channel(Fd lock_fd, Fd listen_fd, std::filesystem::path path)
        : lock(std::move(lock_fd)), listener(std::move(listen_fd)), socket_path(std::move(path)) {
        if (::pipe2(wake_fds, O_CLOEXEC) != 0) wake_fds[0] = wake_fds[1] = -1;
    }
    ~Channel() {
        ::unlink(socket_path.c_str());
        for (int fd : wake_fds)
            if (fd >= 0) ::close(fd);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
};

Result<std::filesystem::path> single_instance_folder(std::string_view identifier) {
    const uid_t uid = ::geteuid();
    std::filesystem::path folder;
    auto runtime = sys::get_env("XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty() && runtime->front() == '/')
        folder = std::filesystem::path(*runtime) / identifier;
    else
        folder = std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(uid));

    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(errno_text(("Could not create " + folder.string()).c_str(), errno));
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) return fail(errno_text(("Could not inspect " + folder.string()).c_str(), errno));
    // Anyone who can write here could answer in the first instance's place.
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0)
        return fail("The instance folder " + folder.string() + " is not private to this user.");
    return folder;
}

Result<Claimed> claim_single_instance(const std::filesystem::path& folder, const SecondStart& start,
                                      InstanceListener::Callback callback) {
    const std::filesystem::path socket_path = folder / "instance.sock";
    auto address = socket_address(socket_path);
    if (!address) return fail(address.error());

    const std::filesystem::path lock_path = folder / "instance.lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return fail(errno_text(("Could not open " + lock_path.string()).c_str(), errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(errno_text(("Could not lock " + lock_path.string()).c_str(), errno));
        return forward(*address, start);
    }

    // Holding the lock: a socket left here belongs to an instance that is gone.
    ::unlink(socket_path.c_str());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return fail(errno_text("Could not create the instance socket", errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener.get(), 8) != 0)
        return fail(errno_text(("Could not listen on " + socket_path.string()).c_str(), errno));
    return std::make_unique<InstanceListener>(
        std::make_unique<InstanceListener::Channel>(std::move(lock), std::move(listener), socket_path), std::move(callback));
}

InstanceListener::InstanceListener(std::unique_ptr<Channel> channel, Callback callback)
    : channel_(std::move(channel)), callback_(std::move(callback)) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

InstanceListener::~InstanceListener() {
    thread_.request_stop();
    if (channel_->wake_fds[1] >= 0) {
        char wake = 1;
        [[maybe_unused]] ssize_t n = ::write(channel_->wake_fds[1], &wake, 1);
    }
    if (thread_.joinable()) thread_.join();
}

void InstanceListener::serve(std::stop_token stop) {
    const int listen_fd = channel_->listener.get();
    const int wake_fd = channel_->wake_fds[0];
    while (!stop.stop_requested()) {
        if (!wait_readable(listen_fd, wake_fd, wake_fd >= 0 ? -1 : 200)) continue;
        Fd peer(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) continue;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::geteuid())
            continue;
        std::string message;
        char buffer[4096];
        bool complete = false;
        bool too_large = false;
        while (wait_readable(peer.get(), wake_fd, kPeerTimeoutMs)) {
            ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                complete = n == 0;
                break;
            }
            // Refused with an answer, so that the later start ends instead of opening a window.
            if (message.size() + static_cast<std::size_t>(n) > kMaxSecondStartMessage) {
                too_large = true;
                break;
            }
            message.append(buffer, static_cast<std::size_t>(n));
        }
        if (too_large) {
            write_all(peer.get(), std::string_view(&kTooLarge, 1));
            continue;
        }
        // A start that vanished or stalled mid-message has nobody left to answer.
        if (!complete) continue;
        auto start = decode_second_start(message);
        if (!start) {
            write_all(peer.get(), std::string_view(&kUnreadable, 1));
            continue;
        }
        write_all(peer.get(), std::string_view(&kTaken, 1));
        callback_(std::move(*start));
    }
}

}  // namespace kb::framework
