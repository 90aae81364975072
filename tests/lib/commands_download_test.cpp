// The commands that put a package into staging, through kestrelbloom-driver against real HTTPS
// servers on loopback. The driver's test flags trust the test certificate authority and send
// the requests for the package hosts to the servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sha256.hpp"
#include "support/driver_session.hpp"
#include "support/https_server.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using test::error_of;
using test::names_in;

// A name under the reserved .test domain, so the requests depend on the driver's connection
// mapping and never reach a public server.
constexpr const char* kHost = "https://packages.example.test";

// Fixture with one HTTPS server and one package. Tests register their routes, start the server and
// then create the driver, which is no member because its arguments depend on the running server.
class DownloadCommandsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedUserFolders folders{dir.path()};
    stdfs::path staging = dir / "appdata" / "com.kestrelbloom.manager" / "staging";
    test::TestServer server;
    // The same bytes are served, staged and hashed, so a test can compare a staged file and its
    // digest with this member directly.
    const std::string package = test::make_zip({test::zip_file("Synth.vst3/Contents/x86_64-win/Synth.vst3",
                                                               test::sample_content(30000), 8)});

    // The driver, its downloads pointed at the server for each host.
    test::DriverSession driver_for(const std::vector<std::string>& hosts) {
        // Flags and values alternate in this list. The time limit of 5000 ms keeps a stalled
        // download from holding up the test.
        std::vector<std::string> arguments{"--test-download-root-ca", test::test_certificates().ca_certificate.string(),
                                           "--test-download-timeout-ms", "5000"};
        // The mapping flag is repeated once for each host; an empty list leaves the driver without
        // a mapping, which is enough for local files.
        for (const auto& host : hosts) {
            arguments.push_back("--test-connect-to");
            arguments.push_back(server.connect_to(host));
        }
        return test::DriverSession(arguments);
    }

    void serve_package(const std::string& path) {
        // The path is captured by value because the handler runs long after this function has
        // returned. Counting under the same path lets tests ask whether a request reached the
        // server at all.
        server.routes().Get(path, [this, path](const httplib::Request&, httplib::Response& res) {
            server.count(path);
            res.set_content(package, "application/zip");
        });
    }
};

// Covers three requests for one URL: the first is downloaded, the second is answered from memory,
// and the third, with another digest, has to be fetched again.
TEST_F(DownloadCommandsTest, DownloadPackageStagesTheZipUnderItsDigestAndAnswersARepeatFromTheCache) {
    serve_package("/files/Synth.zip");
    server.start();
    auto driver = driver_for({"packages.example.test"});
    const std::string sha = sha256_hex(package);

    Json staged = driver.call("download_package", {{"url", std::string(kHost) + "/files/Synth.zip"}, {"expectedSha256", sha}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    // Comparing the whole object fixes the set of fields as well as their values. The file name is
    // the last part of the URL, and the staged name puts the digest in front of it.
    EXPECT_EQ(staged["ok"], Json({{"source_url", std::string(kHost) + "/files/Synth.zip"},
                                  {"file_name", "Synth.zip"},
                                  {"staged_path", (staging / (sha + "-Synth.zip")).string()},
                                  {"size", package.size()},
                                  {"sha256", sha}}));
    EXPECT_EQ(test::read_file(staging / (sha + "-Synth.zip")), package);

    // The same request again is answered from the driver's memory; the server sees nothing.
    Json again = driver.call("download_package", {{"url", std::string(kHost) + "/files/Synth.zip"}, {"expectedSha256", sha}});
    EXPECT_EQ(again["ok"], staged["ok"]);
    EXPECT_EQ(server.requests("/files/Synth.zip"), 1);

    // The staged package goes on to inspection as the page sends it.
    Json inspected = driver.call("inspect_archive", {{"path", staged["ok"]["staged_path"]}});
    EXPECT_EQ(inspected["ok"]["status"], "ready-for-plan") << inspected.dump();

    // A well-formed digest that does not fit the package. The remembered download must not satisfy
    // it, so the request count rises from 1 to 2.
    const std::string wrong(64, 'a');
    EXPECT_EQ(error_of(driver.call("download_package", {{"url", std::string(kHost) + "/files/Synth.zip"}, {"expectedSha256", wrong}})),
              "SHA-256 mismatch. Expected " + wrong + ", received " + sha + ".");
    EXPECT_EQ(server.requests("/files/Synth.zip"), 2);
    // The rejected download leaves no file behind, and the package staged earlier is not removed
    // by it.
    EXPECT_EQ(names_in(staging), std::vector<std::string>{sha + "-Synth.zip"});
}

// The two names differ on purpose: the answer takes its source from the end of the redirect but
// its file name from the URL that was asked for.
TEST_F(DownloadCommandsTest, DownloadPackageFollowsARedirectAndNamesTheFileAfterTheRequestedUrl) {
    server.routes().Get("/latest/synth.zip", [](const httplib::Request&, httplib::Response& res) {
        // The target is a path without a host, so it has to be resolved against the URL of the
        // request.
        res.set_redirect("/releases/2.1/Synth-2.1.zip", 302);
    });
    serve_package("/releases/2.1/Synth-2.1.zip");
    server.start();
    auto driver = driver_for({"packages.example.test"});

    // No expected digest is sent: it is optional, and the answer then reports the digest that was
    // computed.
    Json staged = driver.call("download_package", {{"url", std::string(kHost) + "/latest/synth.zip"}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    EXPECT_EQ(staged["ok"]["source_url"], std::string(kHost) + "/releases/2.1/Synth-2.1.zip");
    EXPECT_EQ(staged["ok"]["file_name"], "synth.zip");
    EXPECT_EQ(staged["ok"]["sha256"], sha256_hex(package));
    EXPECT_EQ(server.requests("/releases/2.1/Synth-2.1.zip"), 1);
}

TEST_F(DownloadCommandsTest, DownloadPackageFailuresAreSentences) {
    server.start();
    // No server listens on this port, so connecting to the second host fails, as opposed to the
    // first, which answers with a 404.
    const std::string closed = std::to_string(test::closed_loopback_port());
    // The second mapping is written out by hand: requested host and port, then the address and
    // port to connect to.
    test::DriverSession driver({"--test-download-root-ca", test::test_certificates().ca_certificate.string(),
                                "--test-connect-to", server.connect_to("packages.example.test"), "--test-connect-to",
                                "nobody.example.test:443:127.0.0.1:" + closed});
    // The scheme is rejected although the host is mapped to a running server, so the refusal comes
    // from the URL policy and not from the connection.
    EXPECT_EQ(error_of(driver.call("download_package", {{"url", "http://packages.example.test/a.zip"}})),
              "Only HTTPS download URLs are allowed.");
    EXPECT_EQ(error_of(driver.call("download_package", {{"url", std::string(kHost) + "/missing.zip"}})),
              "Download returned HTTP 404 Not Found.");
    EXPECT_EQ(error_of(driver.call("download_package", {{"url", "https://nobody.example.test/a.zip"}})),
              "SOURCE_CONNECTION: Could not connect to the download source.");
    // None of the three failures may leave a partial file in staging.
    EXPECT_TRUE(names_in(staging).empty());
}

// Guards the other tests: without the extra root certificate the same server must be refused,
// which shows that the driver really verifies certificates.
TEST_F(DownloadCommandsTest, WithoutTheTestRootsTheServerIsNotTrusted) {
    serve_package("/files/Synth.zip");
    server.start();
    test::DriverSession driver({"--test-connect-to", server.connect_to("packages.example.test")});
    const std::string failed = error_of(driver.call("download_package", {{"url", std::string(kHost) + "/files/Synth.zip"}}));
    EXPECT_TRUE(failed.starts_with("SOURCE_CONNECTION:")) << failed;
    // The TLS handshake fails before a request is sent, so the handler never counts one.
    EXPECT_EQ(server.requests("/files/Synth.zip"), 0);
}

// The download takes three steps: the page supplies a cookie and a token, the POST exchanges them
// for a file URL, and that URL supplies the package.
TEST_F(DownloadCommandsTest, Plugins4FreePackageThroughThePageAndItsPost) {
    // The handlers fill these in while the driver waits for its answers, so they are read after
    // the call has returned.
    std::string post_body, post_token, post_cookie;
    server.routes().Get("/plugin/42/", [&](const httplib::Request&, httplib::Response& res) {
        server.count("page");
        // The attributes after the first semicolon are instructions to the client; session=s1 is
        // the part that must come back with the POST.
        res.set_header("Set-Cookie", "session=s1; Path=/; HttpOnly");
        res.set_content("<script>headers: {'X-CSRF-TOKEN': 'token-123'}</script>", "text/html");
    });
    server.routes().Post("/download", [&](const httplib::Request& req, httplib::Response& res) {
        server.count("post");
        post_body = req.body;
        post_token = req.get_header_value("X-CSRF-TOKEN");
        post_cookie = req.get_header_value("Cookie");
        // The file lies on another host than the page, which is why the driver below gets a
        // mapping for both.
        res.set_content(R"({"url":"https://cdn.plugins4free.com/files/My_Plugin.zip"})", "application/json");
    });
    serve_package("/files/My_Plugin.zip");
    server.start();
    auto driver = driver_for({"plugins4free.com", "cdn.plugins4free.com"});
    // The file name here has a space while the one in the file URL has an underscore, so the
    // checks can tell which of them is used where.
    const Json source = {{"type", "plugins4free"},
                         {"pageUrl", "https://plugins4free.com/plugin/42/"},
                         {"pluginId", "42"},
                         {"fileName", "My Plugin.zip"}};
    const std::string sha = sha256_hex(package);

    Json staged = driver.call("download_plugins4free_package", {{"source", source}, {"expectedSha256", sha}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    EXPECT_EQ(staged["ok"]["source_url"], "https://cdn.plugins4free.com/files/My_Plugin.zip");
    // The staged name follows the file URL; the name from the source goes into the POST body
    // instead.
    EXPECT_EQ(staged["ok"]["file_name"], "My_Plugin.zip");
    EXPECT_EQ(staged["ok"]["sha256"], sha);
    EXPECT_EQ(test::read_file(staged["ok"]["staged_path"].get<std::string>()), package);
    // The plugin id arrives as the text "42" but is posted as a number.
    EXPECT_EQ(post_body, R"({"filename":"My Plugin.zip","plugin_id":42})");
    EXPECT_EQ(post_token, "token-123");
    EXPECT_EQ(post_cookie, "session=s1");

    // A repeat with the same source and digest is answered from memory: neither the page nor the
    // file is requested a second time.
    Json again = driver.call("download_plugins4free_package", {{"source", source}, {"expectedSha256", sha}});
    EXPECT_EQ(again["ok"], staged["ok"]);
    EXPECT_EQ(server.requests("page"), 1);
    EXPECT_EQ(server.requests("/files/My_Plugin.zip"), 1);

    // Each variant is a fresh copy of the valid source with one field changed, so the refusal can
    // be traced to that field. The page count stays at 1, as both are refused before a request.
    Json other = source;
    other["type"] = "elsewhere";
    EXPECT_EQ(error_of(driver.call("download_plugins4free_package", {{"source", other}})), "Unsupported reviewed download source.");
    other = source;
    other["pageUrl"] = "https://example.com/plugin/42/";
    EXPECT_EQ(error_of(driver.call("download_plugins4free_package", {{"source", other}})),
              "Plugins4Free download actions must come from plugins4free.com.");
    EXPECT_EQ(server.requests("page"), 1);
}

// Works without starting the server, since a picked file is copied into staging and not
// downloaded.
TEST_F(DownloadCommandsTest, StageSelectedArchiveCopiesALocalZip) {
    auto driver = driver_for({});
    const stdfs::path picked = dir / "Downloads" / "Synth Pack.zip";
    test::write_file(picked, package);
    const std::string sha = sha256_hex(package);

    Json staged = driver.call("stage_selected_archive", {{"path", picked.string()}});
    // A local file gets a fixed marker as its source, and otherwise the same naming by digest as a
    // download.
    EXPECT_EQ(staged["ok"], Json({{"source_url", "local-user-selection"},
                                  {"file_name", "Synth Pack.zip"},
                                  {"staged_path", (staging / (sha + "-Synth Pack.zip")).string()},
                                  {"size", package.size()},
                                  {"sha256", sha}}))
        << staged.dump();
    EXPECT_EQ(test::read_file(staging / (sha + "-Synth Pack.zip")), package);

    test::write_file(dir / "Downloads" / "notes.txt", "text");
    EXPECT_EQ(error_of(driver.call("stage_selected_archive", {{"path", (dir / "Downloads" / "notes.txt").string()}})),
              "Choose a local .zip archive.");
    // The end of this message is the system's own error text, so just the beginning is compared
    // here.
    const std::string missing = error_of(driver.call("stage_selected_archive", {{"path", (dir / "gone.zip").string()}}));
    EXPECT_TRUE(missing.starts_with("Could not locate selected ZIP: ")) << missing;
}

// Without an app-data folder the checks that need none still answer first: the URL policy
// before a download, the picked file's checks before it is copied.
TEST_F(DownloadCommandsTest, WithoutAppDataTheChecksThatNeedNoFolderAnswerFirst) {
    serve_package("/files/Synth.zip");
    server.start();
    // Has to come before the driver is created, because a process receives its environment when it
    // starts.
    test::forget_user_folders();
    auto driver = driver_for({"packages.example.test"});
    EXPECT_EQ(error_of(driver.call("download_package", {{"url", "http://packages.example.test/a.zip"}})),
              "Only HTTPS download URLs are allowed.");
    // The URL passes the policy, so the missing folder is the next obstacle. The count of 0 shows
    // that it is noticed before anything is downloaded.
    EXPECT_EQ(error_of(driver.call("download_package", {{"url", std::string(kHost) + "/files/Synth.zip"}})), "unknown path");
    EXPECT_EQ(server.requests("/files/Synth.zip"), 0);

    Json other = {{"type", "other"}, {"pageUrl", "https://plugins4free.com/plugin/42/"}, {"pluginId", "42"},
                  {"fileName", "a.zip"}};
    EXPECT_EQ(error_of(driver.call("download_plugins4free_package", {{"source", other}})),
              "Unsupported reviewed download source.");

    const std::string missing = error_of(driver.call("stage_selected_archive", {{"path", (dir / "gone.zip").string()}}));
    EXPECT_EQ(missing, "Could not locate selected ZIP: " + test::os_error_text(ENOENT, 2));
    test::write_file(dir / "Downloads" / "notes.txt", "text");
    EXPECT_EQ(error_of(driver.call("stage_selected_archive", {{"path", (dir / "Downloads" / "notes.txt").string()}})),
              "Choose a local .zip archive.");
    test::write_file(dir / "Downloads" / "Synth Pack.zip", package);
    // This file exists and is a ZIP, so it passes the checks that stopped the two before it, and
    // the missing folder is what remains.
    EXPECT_EQ(error_of(driver.call("stage_selected_archive", {{"path", (dir / "Downloads" / "Synth Pack.zip").string()}})),
              "unknown path");
}

// Runs the program directly instead of in a session, because the exit code of a driver that
// refuses to start is the result being tested.
TEST(DriverTestFlags, AFlagWithoutItsValueOrAnUnreadableRootFileStopsTheDriver) {
    auto missing_value = test::run_process(test::built_program("kestrelbloom-driver"), {"--test-connect-to"});
    EXPECT_EQ(missing_value.exit_code, 2);
    EXPECT_NE(missing_value.err.find("--test-connect-to needs a value"), std::string::npos) << missing_value.err;
    auto unreadable = test::run_process(test::built_program("kestrelbloom-driver"), {"--test-download-root-ca", "/nonexistent/ca.pem"});
    EXPECT_EQ(unreadable.exit_code, 2);
    // The value is present but is not a number, which must stop the driver just as a missing value
    // does.
    auto bad_time = test::run_process(test::built_program("kestrelbloom-driver"), {"--test-download-timeout-ms", "soon"});
    EXPECT_EQ(bad_time.exit_code, 2);
}

}  // namespace
}  // namespace kb
