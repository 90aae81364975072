/*
 * Tests the POSIX side of the single instance claim: the folder that holds the socket and lock
 * files, and the hand-over of a later start's command line to the first one. The parent process
 * usually claims first and keeps the listener, then forks a child that claims the same folder and
 * reports the outcome as its exit code. What the listener takes arrives on its own thread and is
 * collected in Received, which the test waits on before it looks at the starts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "framework/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace kb::framework {
namespace {

using test::ScopedEnv;

// Collects what the listener hands over on its thread.
struct Received {
    // Guards starts, which the listener's thread fills while the test thread waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SecondStart> starts;

    // The callback keeps a pointer to this object, so a Received must outlive the listener it is
    // given to.
    InstanceListener::Callback callback() {
        return [this](SecondStart start) {
            std::lock_guard lock(mutex);
            starts.push_back(std::move(start));
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // Starts that came in before the call count too, as the predicate is checked before
        // sleeping. After ten seconds without enough of them this returns false, so a lost message
        // fails the test and does not hang it.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() >= count; });
    }
};

// Claims in a real second process; its exit code tells what happened: 0 forwarded, 1 became
// the first instance, 2 failed, 3 not handed over with `refusal` as the sentence, 4 not handed
// over with another sentence.
int claim_in_child(const std::filesystem::path& folder, const SecondStart& start, const std::string& refusal = {}) {
    // fork copies only the calling thread: the parent's listener thread does not run in the child,
    // so a forwarded start really crosses from one process to the other.
    pid_t child = ::fork();
    if (child == 0) {
        auto claimed = claim_single_instance(folder, start, [](SecondStart) {});
        int code = !claimed                                      ? 2
                   : std::holds_alternative<Forwarded>(*claimed) ? 0
                   : std::holds_alternative<NotHandedOver>(*claimed)
                       ? (std::get<NotHandedOver>(*claimed).sentence == refusal ? 3 : 4)
                       : 1;
        // _Exit leaves without atexit handlers or destructors, so the child neither runs the
        // parent's cleanup nor goes on with the remaining tests.
        std::_Exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which matches none of the expected codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses lstat, so a symbolic link shows its own mode and not its target's. A path that cannot be
// read gives 0, because info starts zeroed.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode;
}

TEST(SingleInstance, FolderIsPrivateUnderTheRuntimeFolder) {
    test::TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    auto folder = single_instance_folder("com.kestrelbloom.manager");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, dir / "com.kestrelbloom.manager");
    EXPECT_TRUE(S_ISDIR(mode_of(*folder)));
    EXPECT_EQ(mode_of(*folder) & 0777, 0700u);
    EXPECT_TRUE(single_instance_folder("com.kestrelbloom.manager")) << "an existing private folder is reused";
}

TEST(SingleInstance, FolderUnderTmpIsNamedByTheUserWhenNoRuntimeFolderIsSet) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    // /tmp is shared, so the process id keeps test runs that overlap out of each other's folder.
    const std::string identifier = "com.kestrelbloom.test-" + std::to_string(::getpid());
    auto folder = single_instance_folder(identifier);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::geteuid())));
    EXPECT_EQ(mode_of(*folder) & 0777, 0700u);
    // This folder lies outside any TempDir and has to be removed by hand.
    std::filesystem::remove_all(*folder);
}

TEST(SingleInstance, AFolderOthersCanEnterOrALinkIsRefused) {
    test::TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    // The mode is set with chmod because the one create_directory leaves depends on the umask.
    std::filesystem::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    auto open = single_instance_folder("open");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "The instance folder " + (dir / "open").string() + " is not private to this user.");

    // The link's target is a private folder of this user, so the refusal below is due to the link
    // itself.
    std::filesystem::create_directory(dir / "elsewhere");
    ::chmod((dir / "elsewhere").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked");
    EXPECT_FALSE(single_instance_folder("linked"));
}

TEST(SingleInstance, ASecondStartHandsItsCommandLineToTheFirst) {
    test::TempDir dir;
    // Declared before the claim, so it is destroyed after the listener whose callback points to
    // it.
    Received received;
    auto first = claim_single_instance(dir.path(), {{"/opt/kb"}, "/"}, received.callback());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));

    SecondStart second{{"/opt/kb", "kestrelbloom://plugin/vintage-delay"}, "/home/someone/Downloads"};
    EXPECT_EQ(claim_in_child(dir.path(), second), 0);
    EXPECT_EQ(claim_in_child(dir.path(), {{"/opt/kb"}, "/"}), 0);
    ASSERT_TRUE(received.wait_for(2));
    // Read without the lock: both expected starts are in, and no other start reaches this
    // listener.
    EXPECT_EQ(received.starts[0].arguments, second.arguments);
    EXPECT_EQ(received.starts[0].working_directory, "/home/someone/Downloads");
    EXPECT_EQ(received.starts[1].arguments, std::vector<std::string>{"/opt/kb"});

    // Once the first instance ends, the next start is the first again.
    first->emplace<Forwarded>();
    // Replacing the variant's content destroyed the listener, and the socket file has to go with
    // it.
    EXPECT_FALSE(std::filesystem::exists(dir / "instance.sock"));
    EXPECT_EQ(claim_in_child(dir.path(), second), 1);
}

TEST(SingleInstance, ASocketLeftByAVanishedInstanceDoesNotStopTheNextStart) {
    test::TempDir dir;
    // A plain file is enough for a leftover: nobody listens behind it, yet binding a socket to a
    // path that exists fails, so the claim has to clear it away.
    test::write_file(dir / "instance.sock", "stale");
    Received received;
    auto first = claim_single_instance(dir.path(), {{"/opt/kb"}, "/"}, received.callback());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));
    EXPECT_EQ(claim_in_child(dir.path(), {{"/opt/kb", "--installer-filename", "x.exe"}, "/tmp"}), 0);
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.starts[0].arguments.size(), 3u);
}

TEST(SingleInstance, AnOversizedCommandLineIsRefusedWithAnAnswerAndTheLaterStartStillEnds) {
    test::TempDir dir;
    Received received;
    auto first = claim_single_instance(dir.path(), {{"/opt/kb"}, "/"}, received.callback());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));

    const std::string refused =
        "Kestrelbloom is already running and refused this start's command line: it is larger than 1 MiB.";
    // The run of x alone is as long as the whole limit, so the encoded message is too large
    // whatever the encoding adds.
    SecondStart huge{{"/opt/kb", "kestrelbloom://plugin/" + std::string(kMaxSecondStartMessage, 'x')}, "/"};
    EXPECT_EQ(claim_in_child(dir.path(), huge, refused), 3);
    // The largest message that fits is still taken, and the instance goes on serving.
    SecondStart fits{{"/opt/kb", ""}, "/"};
    // Encoding with an empty second argument measures the fixed part, and each y then adds one
    // byte. With a limit of 100 and a fixed part of 40, 60 letters would give exactly 100.
    fits.arguments[1] = std::string(kMaxSecondStartMessage - encode_second_start(fits).size(), 'y');
    ASSERT_EQ(encode_second_start(fits).size(), kMaxSecondStartMessage);
    EXPECT_EQ(claim_in_child(dir.path(), fits), 0);
    ASSERT_TRUE(received.wait_for(1));
    // The refused start must not have reached the callback, so the one that fits is the only
    // entry.
    EXPECT_EQ(received.starts.size(), 1u);
    EXPECT_EQ(received.starts[0].arguments, fits.arguments);
}

TEST(SingleInstance, AnInstanceThatHoldsTheLockButDoesNotAnswerStillEndsTheLaterStart) {
    test::TempDir dir;
    // The lock is held, as by an instance that has not begun (or stopped) listening.
    int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // A flock belongs to the open file description, so a separate open of the same file, even in a
    // forked child, finds it taken.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // No refusal text is passed, so 4 means the child gave up with some sentence of its own rather
    // than failing with an error or waiting forever.
    EXPECT_EQ(claim_in_child(dir.path(), {{"/opt/kb", "kestrelbloom://plugin/x"}, "/"}), 4);
    ::close(lock);
}

}  // namespace
}  // namespace kb::framework
