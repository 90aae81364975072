// The signed self-update against a real HTTPS feed on loopback, reached as updates.example.test,
// with a key pair that the minisign tool makes for each test.
#include "framework/updater.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "framework/minisign_fixture.hpp"
#include "platform/atomic_file.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace kb::framework {
namespace {

constexpr const char* kFeedPath = "/api/manager/updates/linux/x86_64/0.2.9";

class UpdaterTest : public ::testing::Test {
protected:
    UpdaterSettings settings() {
        UpdaterSettings s;
        s.endpoints = {"https://updates.example.test/api/manager/updates/{{target}}/{{arch}}/{{current_version}}"};
        s.public_key = test::base64(key.public_text);
        s.current_version = "0.2.9";
        s.target = "linux";
        s.arch = "x86_64";
        s.download.root_certificates_pem = test::test_certificates().ca_pem;
        s.download.connect_to = {server.connect_to("updates.example.test")};
        s.download.connect_timeout = std::chrono::milliseconds(2000);
        s.download.request_timeout = request_timeout;
        return s;
    }
    // The running program as the updater sees it: an executable file in its own folder.
    std::filesystem::path program() {
        std::filesystem::path path = install / "kestrelbloom";
        if (!std::filesystem::exists(path)) {
            test::write_file(path, "old program");
#ifndef _WIN32
            ::chmod(path.c_str(), 0755);
#endif
        }
        return path;
    }
    // Serves the current `served` bytes as the release's program file.
    UpdateRelease publish(const std::string& signature) {
        if (!routed) {
            server.routes().Get("/files/kestrelbloom-0.3.0", [this](const httplib::Request& req, httplib::Response& res) {
                server.count(req.path);
                res.set_content(served, "application/octet-stream");
            });
            server.start();
            routed = true;
        }
        return {"0.3.0", "Faster scans.", "2026-12-01T10:00:00Z", "https://updates.example.test/files/kestrelbloom-0.3.0",
                signature.empty() ? "" : test::base64(signature)};
    }
    // Signed as a release of `version` is signed: with "kestrelbloom {version}" as its trusted comment.
    std::string sign(const std::string& package, bool legacy = false, const std::string& version = "0.3.0") {
        test::write_file(signing / "package", package);
        return key.sign(signing / "package", "kestrelbloom " + version, legacy);
    }
    int fetches() { return server.requests("/files/kestrelbloom-0.3.0"); }

    std::string served;
    bool routed = false;
    std::chrono::milliseconds request_timeout{5000};
    test::TempDir install;
    test::TempDir signing;
    test::MinisignKey key;
    test::TestServer server;
};

TEST(UpdaterFeed, FeedUrlFillsThePlaceholders) {
    EXPECT_EQ(feed_url("https://kestrelbloom.app/api/manager/updates/{{target}}/{{arch}}/{{current_version}}", "linux",
                       "x86_64", "0.2.9"),
              "https://kestrelbloom.app/api/manager/updates/linux/x86_64/0.2.9");
    EXPECT_EQ(feed_url("https://h/{{current_version}}?v={{current_version}}", "t", "a", "1.0.0-rc 1/x"),
              "https://h/1.0.0-rc%201%2Fx?v=1.0.0-rc%201%2Fx");
}

TEST(UpdaterFeed, VersionsCompareAsSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"0.3.0", "0.2.9", 1},        {"0.2.10", "0.2.9", 1},   {"0.2.9", "0.2.9", 0},
        {"1.0.0-rc.1", "1.0.0", -1},  {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0-alpha", "1.0.0-1", 1},
        {"1.0.0+build.5", "1.0.0", 0}, {"banana", "0.0.1", -1}, {"0.2", "0.0.1", -1},
    };
    for (const Case& c : cases) {
        int got = compare_versions(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(UpdaterFeed, AnswersThatAreNotReleasesAreRefused) {
    const std::string prefix = "The update feed's answer could not be read: ";
    struct Case {
        const char* body;
        std::string error;
    } cases[] = {
        {"<html>", "it is not JSON."},
        {"[]", "it is not a JSON object."},
        {R"({"url":"https://x/y","signature":"s"})", "`version` is missing."},
        {R"({"version":3,"url":"https://x/y","signature":"s"})", "`version` is not a text."},
        {R"({"version":"0.3.0","signature":"s"})", "`url` is missing."},
        {R"({"version":"0.3.0","url":"https://x/y"})", "`signature` is missing."},
        {R"({"version":"0.3.0","url":"https://x/y","signature":"s","notes":["a"]})", "`notes` is not a text."},
        {R"({"version":"soon","url":"https://x/y","signature":"s"})", "`version` \"soon\" is not a semantic version."},
    };
    for (const Case& c : cases) {
        auto release = parse_update_release(c.body);
        ASSERT_FALSE(release) << c.body;
        EXPECT_EQ(release.error(), prefix + c.error) << c.body;
    }
    auto release = parse_update_release(
        R"({"version":"0.3.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","url":"https://x/y","signature":"s","extra":1})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(release->notes, "n");
}

TEST_F(UpdaterTest, TheFeedSaysWhetherANewerProgramExists) {
    int status = 204;
    std::string version = "0.3.0";
    std::string asked;
    server.routes().Get(kFeedPath, [&](const httplib::Request& req, httplib::Response& res) {
        asked = req.path;
        res.status = status;
        if (status == 200)
            res.set_content(R"({"version":")" + version +
                                R"(","notes":"Faster scans.","pub_date":"2026-12-01T10:00:00Z","url":"https://updates.example.test/files/p","signature":"c2ln"})",
                            "application/json");
        if (status == 500) res.set_content("boom", "text/plain");
    });
    server.start();

    auto none = check_for_update(settings());
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_EQ(asked, kFeedPath);

    status = 200;
    auto found = check_for_update(settings());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.3.0");
    EXPECT_EQ((*found)->notes, "Faster scans.");
    EXPECT_EQ((*found)->url, "https://updates.example.test/files/p");

    // The feed offering the running version, or an older one, is no update.
    for (const char* same_or_older : {"0.2.9", "0.2.1"}) {
        version = same_or_older;
        auto older = check_for_update(settings());
        ASSERT_TRUE(older) << older.error();
        EXPECT_FALSE(*older) << same_or_older;
    }

    status = 500;
    auto failed = check_for_update(settings());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The update feed returned HTTP 500 Internal Server Error.");
}

TEST_F(UpdaterTest, AGoodPackageReplacesTheProgramFile) {
    for (bool legacy : {false, true}) {
        const std::string package = std::string(600'000, legacy ? 'L' : 'P') + "new program";
        served = package;
        UpdateRelease release = publish(sign(package, legacy));
        std::filesystem::path path = program();
        test::write_file(path, "old program");

        std::optional<std::uint64_t> announced;
        std::uint64_t received = 0;
        bool verified = false;
        UpdateProgress progress;
        progress.started = [&](std::optional<std::uint64_t> total) { announced = total; };
        progress.chunk = [&](std::size_t n) { received += n; };
        progress.verified = [&] { verified = true; };
        auto installed = download_and_install_update(settings(), release, path, progress);
        ASSERT_TRUE(installed) << installed.error();

        EXPECT_EQ(test::read_file(path), package);
#ifndef _WIN32
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << "the new program stays executable";
#endif
        EXPECT_EQ(announced, package.size());
        EXPECT_EQ(received, package.size());
        EXPECT_TRUE(verified);
        EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"});
    }
}

TEST_F(UpdaterTest, APackageThatDoesNotVerifyInstallsNothing) {
    const std::string package = std::string(300'000, 'n') + "new program";
    const std::string good_signature = sign(package);
    test::MinisignKey other;
    test::write_file(signing / "other", package);
    const std::string other_signature = other.sign(signing / "other", "kestrelbloom 0.3.0");
    std::string flipped = package;
    flipped[1234] ^= 0x20;

    struct Case {
        const char* what;
        std::string served;
        std::string signature;  // the signature text, before the feed's base64
        std::string error_start;
    } cases[] = {
        {"a flipped byte", flipped, good_signature, "The update's signature does not match the downloaded package."},
        {"another key id", package, other_signature, "The update is signed with another key (key id "},
        {"an edited trusted comment", package,
         test::with_trusted_comment(good_signature, "kestrelbloom 9.9.9"),
         "The update signature's trusted comment does not match its global signature."},
        {"a truncated signature", package, good_signature.substr(0, good_signature.size() - 30),
         "The update signature could not be read: "},
        {"no signature", package, "", "The update is not signed."},
    };
    for (const Case& c : cases) {
        served = c.served;
        std::filesystem::path path = program();
        UpdateRelease release = publish(c.signature);
        bool verified = false;
        UpdateProgress progress;
        progress.verified = [&] { verified = true; };
        auto installed = download_and_install_update(settings(), release, path, progress);
        ASSERT_FALSE(installed) << c.what;
        EXPECT_TRUE(installed.error().starts_with(c.error_start)) << c.what << ": " << installed.error();
        EXPECT_FALSE(verified) << c.what;
        EXPECT_EQ(test::read_file(path), "old program") << c.what;
        EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"}) << c.what;
    }
}

TEST_F(UpdaterTest, TheProgramKeyIsTheOnlyKeyThatCounts) {
    // A package signed by a key the feed itself could name is still refused: only the key the
    // updater was given is trusted.
    const std::string package = "new program";
    test::MinisignKey attacker;
    test::write_file(signing / "p", package);
    served = package;
    UpdateRelease release = publish(attacker.sign(signing / "p", "kestrelbloom 0.3.0"));
    auto installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("The update is signed with another key")) << installed.error();
    EXPECT_EQ(test::read_file(program()), "old program");
}

TEST_F(UpdaterTest, DownloadFailuresInstallNothing) {
    server.routes().Get("/files/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();
    const std::string signature = sign("anything");
    UpdateRelease release{"0.3.0", "", "", "https://updates.example.test/files/missing", test::base64(signature)};
    auto installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "The update download returned HTTP 404 Not Found.");

    release.url = "http://updates.example.test/files/missing";
    installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("The update's download address is not allowed: ")) << installed.error();
    EXPECT_EQ(test::read_file(program()), "old program");
    EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"});
}

TEST_F(UpdaterTest, AnOlderGenuinelySignedReleaseIsNotTakenForTheOfferedOne) {
    // The feed offers 0.3.0 but serves the program of 0.2.0, signed by the real key as 0.2.0 was,
    // or with minisign's own trusted comment that names no version; both signature forms.
    const std::string old_release = std::string(200'000, 'o') + "program 0.2.0";
    served = old_release;
    for (bool legacy : {false, true}) {
        struct Case {
            std::string signature;
            std::string comment;
        } cases[] = {
            {sign(old_release, legacy, "0.2.0"), "kestrelbloom 0.2.0"},
            {key.sign(signing / "package", "timestamp:1765000000\tfile:kestrelbloom", legacy),
             "timestamp:1765000000\tfile:kestrelbloom"},
            {sign(old_release, legacy, "0.3.0-rc.1"), "kestrelbloom 0.3.0-rc.1"},
        };
        for (const Case& c : cases) {
            UpdateRelease release = publish(c.signature);
            auto installed = download_and_install_update(settings(), release, program(), {});
            ASSERT_FALSE(installed) << c.comment;
            EXPECT_EQ(installed.error(), "The update's signed trusted comment \"" + c.comment +
                                             "\" does not name the offered version 0.3.0; a release is signed with "
                                             "\"kestrelbloom 0.3.0\".");
            EXPECT_EQ(test::read_file(program()), "old program");
            EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"});
        }
    }
    EXPECT_EQ(fetches(), 0) << "a package signed for another version is not even downloaded";
}

TEST_F(UpdaterTest, OnlyAVersionNewerThanTheRunningOneIsInstalled) {
    // Signed exactly as the offered version, yet not newer: the same version, or an older one.
    for (const char* version : {"0.2.9", "0.2.1", "0.2.9-rc.1"}) {
        served = std::string("program ") + version;
        UpdateRelease release = publish(sign(served, false, version));
        release.version = version;
        auto installed = download_and_install_update(settings(), release, program(), {});
        ASSERT_FALSE(installed) << version;
        EXPECT_EQ(installed.error(), std::string("The offered update ") + version +
                                         " is not newer than this program's version 0.2.9.");
        EXPECT_EQ(test::read_file(program()), "old program");
    }
    EXPECT_EQ(fetches(), 0);
}

// A plain signature needs the package whole; past a fixed size such a package is refused, so
// memory stays bounded. The same package signed prehashed streams and installs.
TEST_F(UpdaterTest, APlainSignatureIsAcceptedOnlyUpToItsSizeLimit) {
    const std::string refused =
        "The update is signed in minisign's plain form, which is accepted only for packages up to 64 MiB; a larger "
        "package must be signed prehashed (minisign's default).";
    served = std::string(kPlainSignatureSizeLimit + 1, 'b');
    // A sanitized client on a busy machine can stall past the server's usual 5 s between two
    // writes; the server must not end the 64 MiB stream early for that.
    server.routes().set_write_timeout(60, 0);
    // Nor may the client's own deadline end it: 64 MiB through TLS outlasts 5 s under Wine.
    request_timeout = std::chrono::seconds(120);
    UpdateRelease release = publish(sign(served, /*legacy=*/true));
    auto installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), refused);
    EXPECT_EQ(test::read_file(program()), "old program");
    EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"});

    // Sent without a length, the download stops once it passes the limit.
    server.routes().Get("/files/unsized", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= served.size()) {
                sink.done();
                return true;
            }
            std::size_t n = std::min<std::size_t>(1 << 20, served.size() - offset);
            return sink.write(served.data() + offset, n);
        });
    });
    UpdateRelease unsized = release;
    unsized.url = "https://updates.example.test/files/unsized";
    installed = download_and_install_update(settings(), unsized, program(), {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), refused);
    EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"});

    release = publish(sign(served, /*legacy=*/false));
    installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(std::filesystem::file_size(program()), kPlainSignatureSizeLimit + 1);

    // At the limit itself the plain form still installs.
    served.pop_back();
    release = publish(sign(served, /*legacy=*/true));
    installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(std::filesystem::file_size(program()), kPlainSignatureSizeLimit);
}

#ifndef _WIN32
// The download is ended with its process, a forked child: Windows has no fork.
std::vector<std::string> update_leftovers(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const std::string& name : test::names_in(folder))
        if (name.starts_with(kUpdateTempPrefix)) found.push_back(name);
    return found;
}

TEST_F(UpdaterTest, ADownloadEndedWithItsProgramLeavesNothingBehindForLong) {
    // The package arrives in part and then stalls, until the process downloading it is killed.
    std::atomic<bool> released = false;
    server.routes().Get("/files/stalling", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1'000'000, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) return sink.write(std::string(100'000, 's').data(), 100'000);
                                     while (!released && sink.is_writable() && !server.stopping())
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     return false;
                                 });
    });
    served = "new program";
    UpdateRelease release = publish(sign(served));
    const std::filesystem::path path = program();
    UpdateRelease stalling = release;
    stalling.url = "https://updates.example.test/files/stalling";
    const UpdaterSettings s = settings();

    // A child forked from this process, whose server threads run on, can now and then hang on a
    // lock one of them held at the fork, before it asks for anything; such a child is replaced.
    for (int attempt = 0; attempt < 3 && update_leftovers(install.path()).empty(); ++attempt) {
        pid_t child = ::fork();
        if (child == 0) {
            (void)download_and_install_update(s, stalling, path, {});
            std::_Exit(0);
        }
        ASSERT_GT(child, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (update_leftovers(install.path()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    released = true;
    ASSERT_EQ(update_leftovers(install.path()).size(), 1u) << "the killed download left its temporary file";

    // A download still running elsewhere keeps its file; files that are not ours stay.
    auto live = fs::TempFile::create_in(install.path(), kUpdateTempPrefix);
    ASSERT_TRUE(live);
    test::write_file(install / ".tmpAbC123", "another program's temporary file");
    std::filesystem::create_directory(install / (std::string(kUpdateTempPrefix) + "folder"));
    std::filesystem::create_symlink(path, install / (std::string(kUpdateTempPrefix) + "linked"));

    auto installed = download_and_install_update(s, release, path, {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(path), "new program");
    std::vector<std::string> kept{live->path().filename().string(), std::string(kUpdateTempPrefix) + "folder",
                                  std::string(kUpdateTempPrefix) + "linked"};
    std::ranges::sort(kept);
    EXPECT_EQ(update_leftovers(install.path()), kept);
    EXPECT_TRUE(std::filesystem::exists(install / ".tmpAbC123"));

    // The start and the update check sweep the same way.
    live->discard();
    auto again = fs::TempFile::create_in(install.path(), kUpdateTempPrefix);
    ASSERT_TRUE(again);
    std::filesystem::path left = again->path();
    again->file().close();  // its writer is gone, as when the program was ended
    remove_update_leftovers(path);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(install / ".tmpAbC123"));
}
#endif

}  // namespace
}  // namespace kb::framework
