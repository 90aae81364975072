// The elevated helper against another process of the user who asked: staged files swapped for
// links, or for a link to a file of another user, while the helper installs them. The helper
// runs as root, as a real second process where the race needs one; the user's side runs as
// the unprivileged user nobody.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "elevated_helper/helper_fixture.hpp"
#include "support/helper_roots.hpp"
#include "elevated_helper/helper_handover.hpp"
#include "elevated_helper/helper_protocol.hpp"
#include "elevated_helper/request_execution.hpp"
#include "model/helper_documents_json.hpp"
#include "support/driver_session.hpp"
#include "support/install_fixture.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "transaction/staged_files.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;
const std::string kSecret = "root-only key material, never to leave this file\n";

// A file only root may read, outside everything the install may touch.
stdfs::path root_only_file(const stdfs::path& folder) {
    const stdfs::path path = folder / "root-only.key";
    test::write_file(path, kSecret);
    if (::chown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), 0600) != 0) throw std::runtime_error("chmod failed");
    return path;
}

// Every regular file below `folder` that holds the secret.
std::vector<std::string> files_holding_the_secret(const stdfs::path& folder) {
    std::vector<std::string> found;
    if (!stdfs::exists(folder)) return found;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && test::read_file(entry.path()).find("root-only key") != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// Drops this (forked) process to the unprivileged user; false when that fails.
bool become_unprivileged() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// A forked process of the unprivileged user; killed and reaped at the latest when it goes.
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

// Staged files of a thousand-file package swapped, from the last one back, for links to a
// root-only file as soon as the helper's copy pass has begun: after the checks that looked at
// every staged path, before the copies that read them. The helper, a real root process,
// must never put the root-only bytes into Program Files.
TEST(StagedFileSwap, LinksSwappedInDuringAHelperInstallAreNeverFollowed) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root: the helper runs elevated against an unprivileged user";
    constexpr int kFiles = 1000;
    int raced = 0;  // rounds in which the swaps met the copy pass
    for (int round = 1; round <= 3; ++round) {
        test::TempDir dir;
        const stdfs::path app_data = dir / "roaming" / "com.kestrelbloom.manager";
        const stdfs::path package = app_data / "staging" / "extracted" / "race";
        const stdfs::path links = app_data / "staging" / "links";
        const stdfs::path program_files = dir / "Program Files";
        const stdfs::path destination = program_files / "Common Files" / "VST3";
        const stdfs::path secret = root_only_file(dir.path());
        stdfs::create_directories(program_files / "Common Files");
        const test::ScopedHelperRoot helper_root(program_files);
        stdfs::create_directories(app_data / "elevation-requests");
        stdfs::create_directories(links);

        std::vector<std::string> files;
        for (int i = 0; i < kFiles; ++i) {
            const std::string relative =
                "Race.vst3/Contents/Resources/part" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
            test::write_file(package / relative, std::string(16384, static_cast<char>('a' + i % 26)));
            stdfs::create_symlink(secret, links / ("f" + std::to_string(i)));
            files.push_back(relative);
        }
        test::give_to_unprivileged_user(dir / "roaming");

        // The user's side: once the first copied folder shows, every staged file it can
        // reach becomes a link to the root-only file, the last ones first.
        const stdfs::path started = destination / "Race.vst3";
        UserProcess racer([&] {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (::access(started.c_str(), F_OK) != 0)
                if (std::chrono::steady_clock::now() > deadline) return 101;
            int swapped = 0;
            for (int i = kFiles - 1; i >= 0; --i)
                if (::rename((links / ("f" + std::to_string(i))).c_str(), (package / files[i]).c_str()) == 0) ++swapped;
            return swapped > 0 ? 0 : 102;
        });

        HelperInstallOperation operation{"op-1", "race-synth", "Race Synth", "skip",
                                          {HelperInstallTarget{"VST3", package.string(), destination.string(), files}}};
        ElevatedHelperRequest request{1, test::kTestSession, make_helper_request_id({operation}).value(),
                                      sys::unix_time_seconds().value(), "", {operation}, std::nullopt};
        request.authTag = compute_request_auth_tag(request, test::kTestSecret).value();
        const stdfs::path request_path = helper_request_path(app_data, request.sessionId, request.requestId);
        test::write_file(request_path, serialize_elevated_helper_request(request).value());
        test::give_to_unprivileged_user(dir / "roaming");

        const std::string handover = encode_helper_handover(HelperHandover{
            test::kTestSecret, {{"APPDATA", (dir / "roaming").string()}}});
        auto helper = test::run_process(test::built_program("kestrelbloom"), {"--elevated-install-helper", request_path.string()},
                                        handover);
        ASSERT_EQ(racer.wait(), 0) << "round " << round << ": the user's side swapped nothing";

        EXPECT_EQ(files_holding_the_secret(program_files), std::vector<std::string>{}) << "round " << round;
        auto result = parse_elevated_helper_result(
            test::read_file(helper_result_path(app_data, request.sessionId, request.requestId)));
        ASSERT_TRUE(result) << helper.err;
        if (result->status == "completed") continue;  // every copy was made before the first swap
        // The install met a link where a staged file was and took all of it back.
        ++raced;
        EXPECT_EQ(result->status, "failed") << "round " << round;
        EXPECT_EQ(result->error, "Plugin installation paths cannot contain links or junctions.") << "round " << round;
        EXPECT_EQ(test::InstallFixture::snapshot(destination), (std::map<std::string, std::string>{})) << "round " << round;
    }
    EXPECT_GT(raced, 0) << "the swaps never met the install";
}

// A staged file that is a hard link to a root-only file passes every look at a path: it is no
// link and a regular file. The helper reads staged files only when they belong to the user
// who asked.
TEST(StagedFileSwap, AStagedFileOfAnotherUserIsNeverCopiedByTheHelper) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root: the helper runs elevated against an unprivileged user";
    test::HelperFixture f;
    const stdfs::path secret = root_only_file(f.root());
    f.add_package_file("Synth.vst3/Contents/Resources/key.bin", "placeholder");
    test::give_to_unprivileged_user(f.app_data());
    // Made after the hand-over, so the root-only file keeps its owner.
    stdfs::remove(f.package() / "Synth.vst3/Contents/Resources/key.bin");
    stdfs::create_hard_link(secret, f.package() / "Synth.vst3/Contents/Resources/key.bin");

    HelperInstallOperation operation = f.operation();
    operation.targets[0].relativeFiles = f.package_files();
    auto outcome = execute_elevated_request(f.request({operation}), f.app_data(), f.roots());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, std::string(kForeignStagedFile) + "Synth.vst3/Contents/Resources/key.bin");
    EXPECT_TRUE(outcome.items.empty());
    EXPECT_EQ(files_holding_the_secret(f.root() / "Program Files"), std::vector<std::string>{});
    EXPECT_EQ(test::InstallFixture::snapshot(f.protected_destination()), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace kb
