#pragma once
// One running instance per user: the first start listens on a socket in a private per-user
// folder (on Windows, a named pipe whose name holds the user's SID); a later start hands its
// arguments and working folder to it and ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace kb::framework {

struct SecondStart {
    std::vector<std::string> arguments;  // program path first
    std::string working_directory;
};

// The folder of the instance socket, created when missing and checked to be a folder of this
// user that nobody else may enter: $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid>
// when the runtime folder is not set. On Windows it is the pipe's name in place of a folder:
// \\.\pipe\<identifier>-<the user's SID>.
Result<std::filesystem::path> single_instance_folder(std::string_view identifier);

// The first instance's listener. Stops listening when destroyed.
class InstanceListener {
public:
    using Callback = std::function<void(SecondStart)>;
    // The system's listening end, which each system's source defines.
    struct Channel;
    InstanceListener(std::unique_ptr<Channel> channel, Callback callback);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

private:
    void serve(std::stop_token stop);

    std::unique_ptr<Channel> channel_;
    Callback callback_;
    std::jthread thread_;
};

// This start handed its command line to the running instance.
struct Forwarded {};

// An instance runs, but it did not take this start's command line (it refused it, or did not
// answer). The start ends all the same, with this sentence: it never becomes a second window.
struct NotHandedOver {
    std::string sentence;
};

// The largest command line that a running instance takes from a later start, as sent.
inline constexpr std::size_t kMaxSecondStartMessage = 1 << 20;

// How long a later start gives the running instance for the whole hand-over (reaching it,
// sending the command line, its answer); past it the start ends without a window.
inline constexpr std::chrono::seconds kHandOverDeadline{10};

// Becomes the first instance (the callback then runs on the listener's thread for every later
// start), or forwards `start` to the instance that runs. Fails when neither is possible.
Result<std::variant<std::unique_ptr<InstanceListener>, Forwarded, NotHandedOver>> claim_single_instance(
    const std::filesystem::path& folder, const SecondStart& start, InstanceListener::Callback callback);

// Who runs a process, as far as a later start can learn it (on Windows, of the process that made
// the instance pipe): the user's SID as text and the session; none where it could not be read.
struct ProcessIdentity {
    std::optional<std::string> user;
    std::optional<std::uint32_t> session;
};

// Why a later start refuses to hand its command line to the pipe's maker, `server`, when it is
// itself `self`; none when the maker is this user in this session. Anyone may make a pipe of any
// name first, and the command line is for this user's own instance alone; an identity that
// could not be read vouches for nobody.
std::optional<std::string> hand_over_refusal(const ProcessIdentity& server, const ProcessIdentity& self);

// The message a second start sends, and its reading.
std::string encode_second_start(const SecondStart& start);
Result<SecondStart> decode_second_start(std::string_view text);

}  // namespace kb::framework
