// The signed self-update against a real HTTPS feed on loopback, reached as updates.example.test,
// with a key pair that the minisign tool makes for each test.
#include "framework/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/minisign_fixture.hpp"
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
        s.download.request_timeout = std::chrono::milliseconds(5000);
        return s;
    }
    // The running program as the updater sees it: an executable file in its own folder.
    std::filesystem::path program() {
        std::filesystem::path path = install / "kestrelbloom";
        if (!std::filesystem::exists(path)) {
            test::write_file(path, "old program");
            ::chmod(path.c_str(), 0755);
        }
        return path;
    }
    // Serves the current `served` bytes as the release's program file.
    UpdateRelease publish(const std::string& signature) {
        if (!routed) {
            server.routes().Get("/files/kestrelbloom-0.3.0", [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(served, "application/octet-stream");
            });
            server.start();
            routed = true;
        }
        return {"0.3.0", "Faster scans.", "2026-12-01T10:00:00Z", "https://updates.example.test/files/kestrelbloom-0.3.0",
                signature.empty() ? "" : test::base64(signature)};
    }
    std::string sign(const std::string& package, bool legacy = false) {
        test::write_file(signing / "package", package);
        return key.sign(signing / "package", "timestamp:1765000000\tfile:kestrelbloom-0.3.0", legacy);
    }

    std::string served;
    bool routed = false;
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
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << "the new program stays executable";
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
    const std::string other_signature = other.sign(signing / "other", "timestamp:1765000000\tfile:kestrelbloom-0.3.0");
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
         test::with_trusted_comment(good_signature, "timestamp:1765000000\tfile:kestrelbloom-9.9.9"),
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
    UpdateRelease release = publish(attacker.sign(signing / "p", "trusted"));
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

}  // namespace
}  // namespace kb::framework
