// Windows only: the instance pipe (a Windows machine or Wine runs these).
#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/single_instance.hpp"
#include "platform/current_executable.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace kb::framework {
namespace {

// Collects the starts that the listener's thread hands over. The callback points to this object,
// so it has to be declared before the claim that uses it and thus be destroyed after the listener.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SecondStart> starts;

    InstanceListener::Callback callback() {
        return [this](SecondStart start) {
            std::lock_guard lock(mutex);
            starts.push_back(std::move(start));
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // Starts that arrived earlier count at once; after ten seconds without enough of them the
        // result is false, so a lost message does not hang the test.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() >= count; });
    }
};

// A name of its own per test, so that tests and a running program never meet.
std::filesystem::path fresh_pipe_name() {
    auto name = single_instance_folder("com.kestrelbloom.test-" + sys::random_hex(8));
    EXPECT_TRUE(name) << name.error();
    // The EXPECT above does not stop the test, so a failure goes on with an empty path.
    return name ? *name : std::filesystem::path();
}

TEST(SingleInstancePipe, TheNameHoldsTheIdentifierAndTheUsersSid) {
    auto name = single_instance_folder("com.kestrelbloom.manager");
    ASSERT_TRUE(name) << name.error();
    EXPECT_TRUE(name->native().starts_with(L"\\\\.\\pipe\\com.kestrelbloom.manager-S-1-")) << name->string();
    // Asking again must give the same name, or a later start would look for the first one under
    // another pipe.
    EXPECT_EQ(single_instance_folder("com.kestrelbloom.manager"), name);
}

TEST(SingleInstancePipe, ASecondStartHandsItsCommandLineToTheFirst) {
    const auto name = fresh_pipe_name();
    Received received;
    auto first = claim_single_instance(name, {{"C:\\kb.exe"}, "C:\\"}, received.callback());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));

    // The link and the folder hold UTF-8 sequences of two and three bytes, which have to arrive
    // unchanged.
    SecondStart second{{"C:\\kb.exe", "kestrelbloom://plugin/caf\xC3\xA9-\xE2\x82\xAC"}, "C:\\Users\\\xE6\xBC\xA2"};
    // Claimed from the same process this time: the first claim still holds the pipe, so this one
    // acts as a later start. Its own callback would matter only if it became the first instance.
    auto forwarded = claim_single_instance(name, second, [](SecondStart) {});
    ASSERT_TRUE(forwarded) << forwarded.error();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*forwarded));
    // A further start shows that the listener goes back to waiting after it has served one client.
    auto again = claim_single_instance(name, {{"C:\\kb.exe"}, "C:\\"}, [](SecondStart) {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*again));
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.starts[0].arguments, second.arguments);
    EXPECT_EQ(received.starts[0].working_directory, second.working_directory);
    EXPECT_EQ(received.starts[1].arguments, std::vector<std::string>{"C:\\kb.exe"});

    // Once the first instance ends, the next start is the first again.
    first->emplace<Forwarded>();
    // Had the destroyed listener left a handle to the pipe open, the name would still be taken and
    // this claim could not become the first.
    auto next = claim_single_instance(name, second, [](SecondStart) {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*next));
}

TEST(SingleInstancePipe, AnOversizedCommandLineIsRefusedWithAnAnswerAndTheLargestThatFitsIsTaken) {
    const auto name = fresh_pipe_name();
    Received received;
    auto first = claim_single_instance(name, {{"C:\\kb.exe"}, "C:\\"}, received.callback());
    ASSERT_TRUE(first) << first.error();

    // The run of x is by itself as long as the limit, so the message is over it before the rest is
    // counted.
    SecondStart huge{{"C:\\kb.exe", "kestrelbloom://plugin/" + std::string(kMaxSecondStartMessage, 'x')}, "C:\\"};
    auto refused = claim_single_instance(name, huge, [](SecondStart) {});
    ASSERT_TRUE(refused);
    ASSERT_TRUE(std::holds_alternative<NotHandedOver>(*refused));
    EXPECT_EQ(std::get<NotHandedOver>(*refused).sentence,
              "Kestrelbloom is already running and refused this start's command line: it is larger than 1 MiB.");

    SecondStart fits{{"C:\\kb.exe", ""}, "C:\\"};
    // The message with an empty argument gives the fixed size, and the filler makes up the
    // difference, one byte for each y. The assertion below confirms that the sum lands exactly on
    // the limit.
    fits.arguments[1] = std::string(kMaxSecondStartMessage - encode_second_start(fits).size(), 'y');
    ASSERT_EQ(encode_second_start(fits).size(), kMaxSecondStartMessage);
    auto taken = claim_single_instance(name, fits, [](SecondStart) {});
    ASSERT_TRUE(taken);
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*taken));
    ASSERT_TRUE(received.wait_for(1));
    // Only the start that fits is here; the refused one must not reach the callback.
    EXPECT_EQ(received.starts.size(), 1u);
    EXPECT_EQ(received.starts[0].arguments, fits.arguments);
}

// This process's user.
std::vector<std::byte> own_user() {
    HANDLE token = nullptr;
    // An empty result stands for failure; the caller asserts that it is not empty before reading
    // it.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    // The first query has no buffer and fails on purpose, leaving the needed size here for the
    // second one.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The SID lies in this same buffer behind the TOKEN_USER that points to it, so the vector must
    // be kept as long as the SID is used.
    std::vector<std::byte> user(size);
    if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
    ::CloseHandle(token);
    return user;
}

TEST(SingleInstancePipe, ThePipeHasOneListenerAndOnlyThisUserMayOpenIt) {
    const auto name = fresh_pipe_name();
    Received received;
    auto first = claim_single_instance(name, {{"C:\\kb.exe"}, "C:\\"}, received.callback());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));

    // Nobody adds a listener of their own under the name to catch later starts.
    HANDLE another = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096,
                                        4096, 0, nullptr);
    // Read at once, before CloseHandle or another call can replace the error code.
    const DWORD refused = ::GetLastError();
    if (another != INVALID_HANDLE_VALUE) ::CloseHandle(another);
    EXPECT_EQ(another, INVALID_HANDLE_VALUE);
    // Either answer will do: the access list may forbid a further instance, or the pipe may
    // already have all the instances it allows.
    EXPECT_TRUE(refused == ERROR_ACCESS_DENIED || refused == ERROR_PIPE_BUSY) << refused;

    // READ_CONTROL is the right needed to read the access list; no reading or writing of data is
    // asked for.
    HANDLE client = ::CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
    // This will point into the descriptor and is not freed by itself. The same holds for the entry
    // found later, so the descriptor is released only after the last comparison.
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &access,
                                         nullptr, &descriptor);
    ::CloseHandle(client);
    ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited";
    ASSERT_NE(access, nullptr) << "a null access list lets everyone in";
    ACL_SIZE_INFORMATION size{};
    ASSERT_TRUE(::GetAclInformation(access, &size, sizeof size, AclSizeInformation));
    // Whoever is not named in an access list gets no access, so a single allowing entry for this
    // user shuts out the other users.
    ASSERT_EQ(size.AceCount, 1u);
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(access, 0, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    const auto user = own_user();
    ASSERT_FALSE(user.empty());
    // The SID is stored inside the entry and begins at SidStart, so the address of that field is
    // the address of the SID.
    EXPECT_TRUE(::EqualSid(&allowed->SidStart, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));
    ::LocalFree(descriptor);
}

// Makes the pipe under the name it is given, writes down the handle's value and waits to be
// ended: the test takes the handle over, so the pipe outlives the process that made it.
TEST(SingleInstanceSquatterProbe, MakesThePipeAndWaits) {
    // Probe sets both variables for the process it starts. In an ordinary run they are missing and
    // the test skips itself instead of sleeping for a minute.
    auto out = sys::get_env_path("KB_PROBE_OUT");
    auto name = sys::get_env_path("KB_PROBE_PIPE");
    if (!out || !name) GTEST_SKIP() << "a probe of another test";
    // With the first-instance flag the call fails if the name already exists, so a handle here
    // means that this process made the pipe.
    HANDLE pipe = ::CreateNamedPipeW(name->c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
    // The number means something only inside this process; the other side has to duplicate the
    // handle from here to use it.
    const std::string handle = pipe == INVALID_HANDLE_VALUE ? "none" : std::to_string(reinterpret_cast<std::uintptr_t>(pipe));
    // Written under another name and then renamed, so a reader that waits for the final name never
    // sees a half-written file.
    test::write_file(out->native() + L".part", handle);
    std::filesystem::rename(out->native() + L".part", *out);
    ::Sleep(60 * 1000);
}

// This test program started again as a second process of this user, running only the probe
// `filter` with the pipe's name and a file it writes to once it is ready; ended with the object.
class Probe {
public:
    Probe(const char* filter, const std::filesystem::path& name) : out_(dir_ / "probe.txt") {
        auto program = sys::current_executable();
        // started_ stays false, which the tests check before they use anything else.
        if (!program) return;
        // The new process inherits this environment, since CreateProcessW gets no block of its
        // own. The variables are removed right after it, so that the probe tests still skip
        // themselves in this process.
        test::set_variable("KB_PROBE_OUT", test::text_of(out_));
        test::set_variable("KB_PROBE_PIPE", test::text_of(name));
        // The program is quoted because its path may hold spaces. The filter is widened character
        // by character, which is right for ASCII only.
        std::wstring line = L"\"" + program->native() + L"\" --gtest_filter=" + std::wstring(filter, filter + std::strlen(filter));
        STARTUPINFOW startup{sizeof startup};
        // CreateProcessW may write into the command line, so it gets the string's own buffer and
        // not a constant.
        started_ = ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                    nullptr, &startup, &process_);
        test::unset_variable("KB_PROBE_OUT");
        test::unset_variable("KB_PROBE_PIPE");
        if (!started_) return;
        ::CloseHandle(process_.hThread);
        // Waits up to 1200 times 25 ms, which is 30 seconds, for the probe's file. If it never
        // appears, written_ stays empty and the test fails on that.
        for (int i = 0; i < 1200 && !std::filesystem::exists(out_); ++i) ::Sleep(25);
        if (std::filesystem::exists(out_)) written_ = test::read_file(out_);
    }
    ~Probe() { end(); }
    // A copy would end the process and close its handle a second time.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool started() const { return started_; }
    // Valid only until end(), which closes the handle.
    HANDLE process() const { return process_.hProcess; }
    // What the probe wrote once it was ready.
    const std::string& written() const { return written_; }
    const std::filesystem::path& out() const { return out_; }
    // Safe to call again: the first call clears started_, so the destructor does nothing after an
    // explicit end. TerminateProcess does not wait for the process to be gone, so the wait that
    // follows makes sure its own handles are closed before the test goes on.
    void end() {
        if (!started_) return;
        ::TerminateProcess(process_.hProcess, 0);
        ::WaitForSingleObject(process_.hProcess, INFINITE);
        ::CloseHandle(process_.hProcess);
        started_ = false;
    }

private:
    // Must stay above out_, which is built from it. It is destroyed after the destructor's body,
    // thus once the process has ended and no longer holds files in the folder.
    test::TempDir dir_;
    std::filesystem::path out_;
    bool started_ = false;
    PROCESS_INFORMATION process_{};
    std::string written_;
};

// The first instance in a process of its own: writes "listening" once it listens, then the
// link of each command line it takes, one a line, and waits to be ended.
TEST(SingleInstanceListenerProbe, ListensAndWritesWhatItTakes) {
    auto out = sys::get_env_path("KB_PROBE_OUT");
    auto name = sys::get_env_path("KB_PROBE_PIPE");
    if (!out || !name) GTEST_SKIP() << "a probe of another test";
    // Guards the collected text, as the callback runs on the listener's thread.
    std::mutex mutex;
    std::string taken;
    auto claimed = claim_single_instance(*name, {{"C:\\kb.exe"}, "C:\\"}, [&](SecondStart start) {
        std::lock_guard lock(mutex);
        // A start without a link adds an empty line, so each start still shows up as one line.
        taken += (start.arguments.size() > 1 ? start.arguments[1] : std::string()) + "\n";
        // The whole text so far is written each time, and the rename replaces the earlier file, so
        // a reader finds complete lines only.
        test::write_file(out->native() + L".taken.part", taken);
        std::filesystem::rename(out->native() + L".taken.part", out->native() + L".taken");
    });
    const bool listening = claimed && std::holds_alternative<std::unique_ptr<InstanceListener>>(*claimed);
    // Written after the claim, so once the file exists the pipe is ready or the claim has failed.
    test::write_file(out->native() + L".part", listening ? "listening" : "not listening");
    std::filesystem::rename(out->native() + L".part", *out);
    ::Sleep(60 * 1000);
}

// The pipe's maker is checked in another process of this user, in this session: it passes, and
// the command line reaches it.
TEST(SingleInstancePipe, AnInstanceOfThisUserInAnotherProcessTakesTheCommandLine) {
    const auto name = fresh_pipe_name();
    Probe probe("SingleInstanceListenerProbe.*", name);
    ASSERT_TRUE(probe.started()) << ::GetLastError();
    std::optional<std::string> refusal;
    bool forwarded = false;
    // Without a listening probe this claim would itself become the first instance and show nothing
    // about the hand-over.
    if (probe.written() == "listening") {
        auto claimed = claim_single_instance(name, {{"C:\\kb.exe", "kestrelbloom://plugin/vintage-delay"}, "C:\\"},
                                             [](SecondStart) {});
        forwarded = claimed && std::holds_alternative<Forwarded>(*claimed);
        if (!claimed) refusal = claimed.error();
    }
    const std::filesystem::path taken = probe.out().native() + L".taken";
    // The other process writes its file on its own time, perhaps after the claim here has
    // returned. The wait is at most 400 times 25 ms, or 10 seconds, and is skipped when nothing
    // was forwarded.
    for (int i = 0; forwarded && i < 400 && !std::filesystem::exists(taken); ++i) ::Sleep(25);
    const std::string links = std::filesystem::exists(taken) ? test::read_file(taken) : "";
    probe.end();
    ASSERT_EQ(probe.written(), "listening");
    EXPECT_EQ(refusal, std::nullopt);
    EXPECT_TRUE(forwarded);
    // One link and one line end: the command line was taken exactly once.
    EXPECT_EQ(links, "kestrelbloom://plugin/vintage-delay\n");
}

TEST(SingleInstancePipe, APipeWhoseMakerIsNotKnownToBeThisUserGetsNothing) {
    const auto name = fresh_pipe_name();
    Probe probe("SingleInstanceSquatterProbe.*", name);
    ASSERT_TRUE(probe.started()) << ::GetLastError();
    // A reference into the probe; end() leaves the text alone, so it can still be printed
    // afterwards.
    const std::string& value = probe.written();
    HANDLE server = nullptr;
    // The order of the conditions matters: std::stoull throws on an empty text or "none". The
    // duplication needs the maker alive, so it comes before end().
    const bool taken = !value.empty() && value != "none" &&
                       ::DuplicateHandle(probe.process(), reinterpret_cast<HANDLE>(std::stoull(value)), ::GetCurrentProcess(),
                                         &server, 0, FALSE, DUPLICATE_SAME_ACCESS);
    // Ends the maker while the duplicated handle keeps its pipe in existence, with a creator that
    // can no longer be looked up.
    probe.end();
    ASSERT_TRUE(taken) << "the probe wrote \"" << value << "\"";

    // The maker is gone: nobody can tell whose pipe this is, and a start hands nothing to it.
    auto claimed = claim_single_instance(name, {{"C:\\kb.exe", "kestrelbloom://plugin/secret"}, "C:\\"}, [](SecondStart) {});
    // This has to be an error, not the NotHandedOver that a silent or refusing instance gives. The
    // message names which of the other outcomes came instead.
    ASSERT_FALSE(claimed) << (claimed && std::holds_alternative<NotHandedOver>(*claimed)
                                  ? std::get<NotHandedOver>(*claimed).sentence
                                  : std::string("taken or listening"));
    EXPECT_EQ(claimed.error(), "The instance pipe was not made by a process of this user.");
    char byte = 0;
    DWORD read = 0;
    // Bytes sent before the refusal would still be readable at this end, so a failed read with a
    // count of zero shows that nothing was written.
    EXPECT_FALSE(::ReadFile(server, &byte, 1, &read, nullptr));
    EXPECT_EQ(read, 0u);
    ::CloseHandle(server);
}

TEST(SingleInstancePipe, APipeThatNobodyServesStillEndsTheLaterStart) {
    const auto name = fresh_pipe_name();
    // The name is held, as by an instance that has not begun (or stopped) answering.
    HANDLE held = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
    // This process made the pipe, so the check of user and session passes and only the missing
    // answer is left to end the start.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto claimed = claim_single_instance(name, {{"C:\\kb.exe", "kestrelbloom://plugin/x"}, "C:\\"}, [](SecondStart) {});
    ::CloseHandle(held);
    // An instance that stays silent is an ordinary outcome with a sentence, not an error.
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_TRUE(std::holds_alternative<NotHandedOver>(*claimed));
    EXPECT_EQ(std::get<NotHandedOver>(*claimed).sentence, "Kestrelbloom is already running, but it did not answer this start.");
}

}  // namespace
}  // namespace kb::framework

#endif
