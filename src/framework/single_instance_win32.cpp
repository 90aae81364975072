#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "framework/single_instance.hpp"
#include "platform/win32_handle.hpp"
#include "platform/win32_text.hpp"

namespace kb::framework {
namespace {

// The running instance's one-byte answers to a second start. A pipe has no half-close that
// would end the message, so the start first sends the message's size, and the instance answers
// that at once: go ahead, or too large.
constexpr char kTaken = '1';
constexpr char kTooLarge = 'L';
constexpr char kUnreadable = 'U';
constexpr char kGoAhead = 'G';

constexpr DWORD kPeerTimeoutMs = 5000;

using win32::Handle;

std::string os_text(const std::string& what, DWORD code) {
    return what + ": " + win32::system_message(code) + " (os error " + std::to_string(code) + ")";
}

// The SID of the user a process runs as, as text ("S-1-5-21-...").
std::optional<std::wstring> user_sid_of(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
    Handle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<std::byte> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// The user and session of a live process. A process that has ended vouches for nobody: its pipe
// may be in other hands, and its number in another's.
ProcessIdentity identity_of(DWORD pid) {
    ProcessIdentity identity;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    DWORD exit_code = 0;
    if (!process || !::GetExitCodeProcess(process.get(), &exit_code) || exit_code != STILL_ACTIVE) return identity;
    if (auto sid = user_sid_of(process.get())) identity.user = win32::utf8_from_wide(*sid);
    DWORD session = 0;
    if (::ProcessIdToSessionId(pid, &session)) identity.session = session;
    return identity;
}

// Whether the process at the pipe's other end runs as this user.
bool client_is_this_user(HANDLE pipe) {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &pid)) return false;
    auto theirs = identity_of(pid).user;
    return theirs && theirs == identity_of(::GetCurrentProcessId()).user;
}

// Why the process that made the pipe may not have this start's command line; none when it is
// this user's, in this session.
std::optional<std::string> server_refusal(HANDLE pipe) {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &pid)) return hand_over_refusal({}, {});
    return hand_over_refusal(identity_of(pid), identity_of(::GetCurrentProcessId()));
}

enum class Waited { Done, Failed, TimedOut };

// Waits for an overlapped operation until it completes, `stop` is set or the time runs out;
// anything but a success cancels it.
Waited finish(HANDLE handle, OVERLAPPED& operation, HANDLE stop, DWORD timeout_ms, DWORD& bytes) {
    HANDLE waits[] = {operation.hEvent, stop};
    DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeout_ms);
    if (woke == WAIT_OBJECT_0)
        return ::GetOverlappedResult(handle, &operation, &bytes, FALSE) ? Waited::Done : Waited::Failed;
    ::CancelIoEx(handle, &operation);
    ::GetOverlappedResult(handle, &operation, &bytes, TRUE);
    return woke == WAIT_TIMEOUT ? Waited::TimedOut : Waited::Failed;
}

using Clock = std::chrono::steady_clock;

// Each piece waits at most kPeerTimeoutMs, or, given a deadline, until that deadline.
Waited transfer(HANDLE handle, HANDLE event, HANDLE stop, bool writing, char* data, std::size_t size,
                std::optional<Clock::time_point> deadline) {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED operation{};
        operation.hEvent = event;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 16));
        BOOL ok = writing ? ::WriteFile(handle, data + done, chunk, nullptr, &operation)
                          : ::ReadFile(handle, data + done, chunk, nullptr, &operation);
        if (!ok && ::GetLastError() != ERROR_IO_PENDING) return Waited::Failed;
        DWORD timeout_ms = kPeerTimeoutMs;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeout_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
        }
        DWORD bytes = 0;
        Waited waited = finish(handle, operation, stop, timeout_ms, bytes);
        if (waited != Waited::Done) return waited;
        if (bytes == 0) return Waited::Failed;
        done += bytes;
    }
    return Waited::Done;
}

bool write_all(HANDLE handle, HANDLE event, HANDLE stop, std::string_view data) {
    return transfer(handle, event, stop, true, const_cast<char*>(data.data()), data.size(), std::nullopt) == Waited::Done;
}

bool read_exactly(HANDLE handle, HANDLE event, HANDLE stop, char* data, std::size_t size) {
    return transfer(handle, event, stop, false, data, size, std::nullopt) == Waited::Done;
}

std::string size_prefix(std::uint64_t size) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return bytes;
}

std::uint64_t read_size_prefix(const char* bytes) {
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(bytes[i]);
    return size;
}

using Claimed = std::variant<std::unique_ptr<InstanceListener>, Forwarded, NotHandedOver>;

constexpr const char* kCouldNotReach = "Kestrelbloom is already running, but this start could not reach it";
constexpr const char* kDidNotTake = "Kestrelbloom is already running, but it did not take this start's command line.";
constexpr const char* kDidNotAnswer = "Kestrelbloom is already running, but it did not answer this start.";

NotHandedOver refusal(char answer) {
    if (answer == kTooLarge)
        return {"Kestrelbloom is already running and refused this start's command line: it is larger than 1 MiB."};
    return {"Kestrelbloom is already running and could not read this start's command line."};
}

// Called when another process holds the pipe's name: whatever happens, this start does not
// carry on as a second window, unless the pipe is not this user's. The whole hand-over
// (connect, send, answer) has one deadline, so a stopped instance cannot hold this start for good.
Result<Claimed> forward(const std::wstring& name, const SecondStart& start) {
    const auto deadline = Clock::now() + kHandOverDeadline;
    Handle pipe;
    while (!pipe) {
        pipe = Handle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe) break;
        DWORD code = ::GetLastError();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Busy while the instance serves another start; gone for a moment while it starts or ends.
        if (code != ERROR_PIPE_BUSY && code != ERROR_FILE_NOT_FOUND) return NotHandedOver{os_text(kCouldNotReach, code)};
        if (left.count() <= 0)
            return code == ERROR_PIPE_BUSY ? NotHandedOver{kDidNotAnswer} : NotHandedOver{os_text(kCouldNotReach, code)};
        if (code == ERROR_PIPE_BUSY) ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()));
        else ::Sleep(25);
    }
    // Before anything is sent: the maker of the pipe must be this user's own process.
    if (auto refused = server_refusal(pipe.get())) return fail(*refused);
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return NotHandedOver{os_text(kCouldNotReach, ::GetLastError())};

    auto move = [&](bool writing, char* data, std::size_t size) {
        return transfer(pipe.get(), event.get(), nullptr, writing, data, size, deadline);
    };
    auto unanswered = [](Waited waited) { return NotHandedOver{waited == Waited::TimedOut ? kDidNotAnswer : kDidNotTake}; };
    std::string message = encode_second_start(start);
    std::string prefix = size_prefix(message.size());
    char answer = 0;
    if (Waited w = move(true, prefix.data(), prefix.size()); w != Waited::Done) return unanswered(w);
    if (Waited w = move(false, &answer, 1); w != Waited::Done) return unanswered(w);
    if (answer != kGoAhead) return refusal(answer);
    if (Waited w = move(true, message.data(), message.size()); w != Waited::Done) return unanswered(w);
    if (Waited w = move(false, &answer, 1); w != Waited::Done) return unanswered(w);
    if (answer == kTaken) return Forwarded{};
    return refusal(answer);
}

}  // namespace

struct InstanceListener::Channel {
    Handle pipe;
    Handle io_event;
    Handle stop_event;
};

Result<std::filesystem::path> single_instance_folder(std::string_view identifier) {
    auto sid = user_sid_of(::GetCurrentProcess());
    if (!sid) return fail(os_text("Could not read this user's identity", ::GetLastError()));
    auto name = win32::wide_from_utf8(identifier);
    if (!name) return fail("The instance name is not valid UTF-8.");
    return std::filesystem::path(L"\\\\.\\pipe\\" + *name + L"-" + *sid);
}

Result<Claimed> claim_single_instance(const std::filesystem::path& folder, const SecondStart& start,
                                      InstanceListener::Callback callback) {
    const std::wstring& name = folder.native();
    auto sid = user_sid_of(::GetCurrentProcess());
    if (!sid) return fail(os_text("Could not read this user's identity", ::GetLastError()));
    // Only this user may open the pipe; one instance of it, so nobody can add a second listener.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return fail(os_text("Could not describe the instance pipe's access", ::GetLastError()));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    Handle pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16,
                                   1 << 16, 0, &attributes));
    DWORD code = ::GetLastError();
    ::LocalFree(descriptor);
    if (!pipe) {
        // The first instance holds the name.
        if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) return forward(name, start);
        return fail(os_text("Could not listen on the instance pipe", code));
    }
    Handle io_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io_event || !stop_event) return fail(os_text("Could not listen on the instance pipe", ::GetLastError()));
    auto channel = std::make_unique<InstanceListener::Channel>(std::move(pipe), std::move(io_event), std::move(stop_event));
    return std::make_unique<InstanceListener>(std::move(channel), std::move(callback));
}

InstanceListener::InstanceListener(std::unique_ptr<Channel> channel, Callback callback)
    : channel_(std::move(channel)), callback_(std::move(callback)) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

InstanceListener::~InstanceListener() {
    thread_.request_stop();
    ::SetEvent(channel_->stop_event.get());
    if (thread_.joinable()) thread_.join();
}

void InstanceListener::serve(std::stop_token stop) {
    const HANDLE pipe = channel_->pipe.get();
    const HANDLE event = channel_->io_event.get();
    const HANDLE stopped = channel_->stop_event.get();
    while (!stop.stop_requested()) {
        OVERLAPPED operation{};
        operation.hEvent = event;
        bool connected = ::ConnectNamedPipe(pipe, &operation) != 0;
        if (!connected) {
            DWORD code = ::GetLastError();
            DWORD bytes = 0;
            if (code == ERROR_PIPE_CONNECTED) connected = true;
            else if (code == ERROR_IO_PENDING) connected = finish(pipe, operation, stopped, INFINITE, bytes) == Waited::Done;
        }
        if (!connected) {
            ::DisconnectNamedPipe(pipe);
            // A pipe that fails at once would otherwise spin.
            if (::WaitForSingleObject(stopped, 200) == WAIT_OBJECT_0) break;
            continue;
        }
        if (client_is_this_user(pipe)) {
            char prefix[8];
            if (read_exactly(pipe, event, stopped, prefix, sizeof prefix)) {
                const std::uint64_t size = read_size_prefix(prefix);
                // Refused with an answer, so that the later start ends instead of opening a window.
                if (size > kMaxSecondStartMessage) {
                    write_all(pipe, event, stopped, std::string_view(&kTooLarge, 1));
                } else if (write_all(pipe, event, stopped, std::string_view(&kGoAhead, 1))) {
                    std::string message(static_cast<std::size_t>(size), '\0');
                    // A start that vanished or stalled mid-message has nobody left to answer.
                    if (read_exactly(pipe, event, stopped, message.data(), message.size())) {
                        auto second = decode_second_start(message);
                        if (!second) {
                            write_all(pipe, event, stopped, std::string_view(&kUnreadable, 1));
                        } else {
                            write_all(pipe, event, stopped, std::string_view(&kTaken, 1));
                            callback_(std::move(*second));
                        }
                    }
                }
                // Disconnecting drops what the start has not read yet: wait until it has closed.
                char none;
                read_exactly(pipe, event, stopped, &none, 1);
            }
        }
        ::DisconnectNamedPipe(pipe);
    }
}

}  // namespace kb::framework
