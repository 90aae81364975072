// download_package against a real HTTPS server on loopback, reached as packages.example.test.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "archive/staged_extraction.hpp"
#include "download/package_download.hpp"
#include "platform/fs.hpp"
#include "platform/name_rules.hpp"
#include "platform/sha256.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace kb::download {
namespace {

// The connect_to option routes this name to the loopback server, so the URL rules see an ordinary
// host. A literal localhost would not do, since the redirect test shows it being refused.
constexpr const char* kHost = "https://packages.example.test";
// The digest expected for a body of zero bytes. It is written out so that the check does not
// depend on sha256_hex.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Tests register their routes first, then start the server, and then download. Handlers run on the
// server's side while the test waits in the download call, and the request counts they leave
// behind show whether a call was repeated or answered from the cache.
class PackageDownloadTest : public ::testing::Test {
protected:
    // Returns a new object each time, so a test can lower a limit or a time-out without touching
    // other calls. The test authority has to be named here, because the built-in roots do not know
    // it and the TLS handshake would fail. The short time-outs bound how long a broken test can
    // hang.
    DownloadOptions options() {
        DownloadOptions o;
        o.root_certificates_pem = test::test_certificates().ca_pem;
        o.connect_to = {server.connect_to("packages.example.test")};
        o.connect_timeout = std::chrono::milliseconds(2000);
        o.request_timeout = std::chrono::milliseconds(3000);
        return o;
    }
    // Leaving out the expected digest means the content is not compared with anything, and it also
    // selects a different cache entry than the same URL with a digest.
    Result<StagedPackage> download(const std::string& path, std::optional<std::string> expected = std::nullopt) {
        return download_package_core(app_data.path(), kHost + path, expected, options());
    }
    // Each test uses its own paths, so the process-wide cache never answers for another test.
    std::string unique(const std::string& path) {
        // In DigestRules, for example, "/p.zip" becomes "/DigestRules/p.zip".
        return "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + path;
    }
    // The lambda holds its own copies of path, body and status, because it runs long after this
    // function has returned. Requests are counted under the path, which is the key tests later
    // pass to server.requests.
    void serve(const std::string& path, std::string body, int status = 200) {
        server.routes().Get(path, [this, path, body, status](const httplib::Request&, httplib::Response& res) {
            server.count(path);
            res.status = status;
            res.set_content(body, "application/zip");
        });
    }
    // Whether this folder exists is part of what is tested: refusals made before any write must
    // leave it absent, while later failures only have to leave no names in it.
    std::filesystem::path staging() const { return app_data.path() / "staging"; }

    test::TempDir app_data;
    test::TestServer server;
};

TEST_F(PackageDownloadTest, StagesThePackageUnderItsDigest) {
    const std::string path = unique("/files/My%20Plugin.zip");
    const std::string body(100'000, 'z');
    std::string user_agent, accept_encoding;
    // The server matches the decoded path.
    server.routes().Get(unique("/files/My Plugin.zip"), [&](const httplib::Request& req, httplib::Response& res) {
        user_agent = req.get_header_value("User-Agent");
        accept_encoding = req.get_header_value("Accept-Encoding");
        res.set_content(body, "application/octet-stream");
    });
    server.start();
    auto staged = download(path, sha256_hex(body));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->source_url, kHost + path);
    // The name comes from the last segment of the URL as written, not decoded, with the percent
    // sign replaced: My%20Plugin.zip becomes My_20Plugin.zip.
    EXPECT_EQ(staged->file_name, "My_20Plugin.zip");
    EXPECT_EQ(staged->size, body.size());
    EXPECT_EQ(staged->sha256, sha256_hex(body));
    EXPECT_EQ(staged->staged_path, test::text_of(staging() / (sha256_hex(body) + "-My_20Plugin.zip")));
    EXPECT_EQ(test::read_file(staged->staged_path), body);
    // Comparing the whole listing also proves that no temporary file was left beside the package.
    EXPECT_EQ(test::names_in(staging()), std::vector<std::string>{sha256_hex(body) + "-My_20Plugin.zip"});
    EXPECT_EQ(user_agent, "Kestrelbloom Manager/0.1");
    // Asks for the body without content coding, so that the bytes counted and hashed are those of
    // the package itself.
    EXPECT_EQ(accept_encoding, "identity");
}

// A name ending in dots is kept by the system without them, so the staged file is named so
// from the start: a file made under the literal name could not be opened, inspected or
// discarded again by its path.
TEST_F(PackageDownloadTest, TheStagedNameIsTheOneTheSystemKeeps) {
    const std::string body = "zip bytes";
    // The flag for case-insensitive names doubles here as the mark of a system that drops trailing
    // dots.
    const std::string kept = fs::kNamesIgnoreCase ? "pkg.zip" : "pkg.zip..";
    serve(unique("/files/pkg.zip.."), body);
    server.start();
    auto staged = download(unique("/files/pkg.zip.."), sha256_hex(body));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->file_name, kept);
    EXPECT_EQ(staged->staged_path, test::text_of(staging() / (sha256_hex(body) + "-" + kept)));
    EXPECT_EQ(test::read_file(staged->staged_path), body);
    EXPECT_EQ(test::names_in(staging()), std::vector<std::string>{sha256_hex(body) + "-" + kept});
    // Discarding by the returned path only works if that path names the file that is really on
    // disk.
    auto discarded = archive::discard_staged_archive(staging(), staged->staged_path);
    ASSERT_TRUE(discarded) << discarded.error();
    EXPECT_TRUE(test::names_in(staging()).empty());
}

// The server is never started. The scheme check has to answer before a connection is tried or a
// folder is made.
TEST_F(PackageDownloadTest, HttpIsRefusedBeforeAnythingHappens) {
    auto staged = download_package_core(app_data.path(), "http://packages.example.test/a.zip", std::nullopt, options());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "Only HTTPS download URLs are allowed.");
    EXPECT_FALSE(std::filesystem::exists(staging()));
}

TEST_F(PackageDownloadTest, FollowsFourRedirectsAndFailsOnTheFifth) {
    const std::string base = unique("/r");
    // Builds the chain r1 to r6, each pointing at the next number, with r7 as the real content.
    // Starting at a different link picks the number of redirects without needing another chain.
    for (int i = 1; i <= 6; ++i) {
        std::string path = base + std::to_string(i);
        std::string next = base + std::to_string(i + 1);
        server.routes().Get(path, [next](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(next, 302);
        });
    }
    serve(base + "7", "seven");
    server.start();
    // r2 -> r3 -> r4 -> r5 -> r6: four redirects followed, the fifth (r6 -> r7) refused.
    auto refused = download(base + "2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Download failed: error following redirect");
    // r3 -> r4 -> r5 -> r6 -> r7: four redirects.
    auto staged = download(base + "3");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->source_url, kHost + base + "7");
    // The file name is taken from the URL that was asked for, while source_url above reports the
    // one that finally answered.
    EXPECT_EQ(staged->file_name, "r3");
    EXPECT_EQ(test::read_file(staged->staged_path), "seven");
}

TEST_F(PackageDownloadTest, RefusedRedirectTargetsEndWithTheRedirectStatus) {
    const std::string base = unique("/");
    // The targets cover a scheme that is not HTTPS, the local host by name, and the local host as
    // an IPv6 literal. Each one is reached from a permitted URL, so the rules must be applied
    // again at every hop and not just to the first address.
    const std::pair<const char*, const char*> targets[] = {
        {"http", "http://packages.example.test/other.zip"},
        {"local", "https://localhost/other.zip"},
        {"loopback", "https://[::1]/other.zip"},
    };
    for (const auto& [name, target] : targets) {
        std::string to = target;
        server.routes().Get(base + name, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, 302); });
    }
    server.routes().Get(base + "moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://packages.example.test/x", 301);
    });
    server.start();
    for (const auto& [name, target] : targets) {
        auto staged = download(base + name);
        ASSERT_FALSE(staged) << name;
        // A forbidden target is not followed, and the redirect response itself becomes the final
        // answer. Exceeding the number of hops is reported differently, as an error while
        // following.
        EXPECT_EQ(staged.error(), "Download returned HTTP 302 Found.") << name;
    }
    auto moved = download(base + "moved");
    ASSERT_FALSE(moved);
    // A second status shows that the sentence quotes the code that was received, not a fixed 302.
    EXPECT_EQ(moved.error(), "Download returned HTTP 301 Moved Permanently.");
    EXPECT_EQ(test::names_in(staging()), std::vector<std::string>{});
}

// Success is not the whole 2xx range. A 204 gives an empty package, but a 206 is refused, since
// its body is by definition only part of the resource.
TEST_F(PackageDownloadTest, StatusRules) {
    const std::string base = unique("/");
    server.routes().Get(base + "empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    serve(base + "partial", "abc", 206);
    serve(base + "missing", "no", 404);
    serve(base + "odd", "no", 599);
    server.start();
    auto empty = download(base + "empty");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->sha256, kEmptySha);
    // This overload of file_size throws when the file is missing, so the line also proves that an
    // empty body still produces a file.
    EXPECT_EQ(std::filesystem::file_size(empty->staged_path), 0u);
    EXPECT_EQ(download(base + "partial").error(), "Download returned HTTP 206 Partial Content.");
    EXPECT_EQ(download(base + "missing").error(), "Download returned HTTP 404 Not Found.");
    // 599 has no registered reason phrase, so a placeholder takes its place.
    EXPECT_EQ(download(base + "odd").error(), "Download returned HTTP 599 <unknown status code>.");
}

TEST_F(PackageDownloadTest, DeclaredSizeIsCheckedBeforeAnyFileExists) {
    const std::string base = unique("/");
    serve(base + "exact", std::string(1000, 'e'));
    serve(base + "over", std::string(1001, 'o'));
    server.start();
    auto small_limit = options();
    // A small limit lets 1000 and 1001 bytes stand for the boundary. The sentences still say 2 GB,
    // because their text does not follow the option.
    small_limit.package_size_limit = 1000;
    auto over = download_package_core(app_data.path(), kHost + base + "over", std::nullopt, small_limit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Download is larger than the 2 GB safety limit.");
    // Has to be checked before the next call, whose success creates the folder. Its absence shows
    // that the refusal came from the declared length alone.
    EXPECT_FALSE(std::filesystem::exists(staging()));
    auto exact = download_package_core(app_data.path(), kHost + base + "exact", std::nullopt, small_limit);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size, 1000u);
}

TEST_F(PackageDownloadTest, StreamedSizeIsCountedWithoutADeclaredLength) {
    const std::string base = unique("/");
    for (std::size_t size : {1000u, 1001u}) {
        server.routes().Get(base + std::to_string(size), [size](const httplib::Request&, httplib::Response& res) {
            // Without a length argument httplib sends the body with no Content-Length, so the
            // client cannot know the size in advance. The provider is called repeatedly: for 1000
            // bytes it writes 300, 300, 300 and 100, for 1001 the last piece is 101.
            res.set_content_provider("application/zip", [size](std::size_t offset, httplib::DataSink& sink) {
                std::string piece(std::min<std::size_t>(300, size - offset), 's');
                sink.write(piece.data(), piece.size());
                // Ends the body. Without it httplib would go on asking for more data after the
                // last piece.
                if (offset + piece.size() == size) sink.done();
                return true;
            });
        });
    }
    server.start();
    auto small_limit = options();
    small_limit.package_size_limit = 1000;
    auto over = download_package_core(app_data.path(), kHost + base + "1001", std::nullopt, small_limit);
    ASSERT_FALSE(over);
    // "Exceeded" is the wording of the running count; a length declared in the header gives "is
    // larger than" instead.
    EXPECT_EQ(over.error(), "Download exceeded the 2 GB safety limit.");
    EXPECT_EQ(test::names_in(staging()), std::vector<std::string>{});  // no temporary file left
    auto exact = download_package_core(app_data.path(), kHost + base + "1000", std::nullopt, small_limit);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size, 1000u);
}

TEST_F(PackageDownloadTest, AShortBodyIsInterruptedAndRepeatedOnce) {
    const std::string always = unique("/always-short");
    const std::string once = unique("/short-once");
    // good_from is the number of the first request that gets a complete body. With 1000 no request
    // in this test is good; with 2 the first is cut short and the repeat succeeds.
    auto short_body = [this](const std::string& path, int good_from) {
        server.routes().Get(path, [this, path, good_from](const httplib::Request&, httplib::Response& res) {
            // Counting comes before the comparison, so the first request sees the number 1.
            server.count(path);
            bool good = server.requests(path) >= good_from;
            res.set_content_provider(1000, "application/zip",
                                     [good](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         // The header promises 1000 bytes. Sending 999 and
                                         // returning false makes httplib drop the connection one
                                         // byte early.
                                         std::string piece(good ? 1000 : 999, 'b');
                                         sink.write(piece.data(), piece.size());
                                         return good;
                                     });
        });
    };
    short_body(always, 1000);
    short_body(once, 2);
    server.start();
    auto failed = download(always);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kSourceInterrupted);
    // The first attempt and one repeat, after which the interruption is reported to the caller.
    EXPECT_EQ(server.requests(always), 2);
    EXPECT_EQ(test::names_in(staging()), std::vector<std::string>{});
    auto repeated = download(once);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->size, 1000u);
    EXPECT_EQ(server.requests(once), 2);
    // Remembered: the third call is answered without a request.
    ASSERT_TRUE(download(once));
    // Still 2, so a download that succeeded only on its repeat is cached like any other.
    EXPECT_EQ(server.requests(once), 2);
}

TEST_F(PackageDownloadTest, StallsBecomeTimeoutOrInterruptionByPhase) {
    const std::string head = unique("/no-head");
    const std::string body = unique("/slow-body");
    server.routes().Get(head, [this, head](const httplib::Request&, httplib::Response& res) {
        server.count(head);
        // Stalls before any part of the response has been sent, so the client is still waiting for
        // headers when its time runs out.
        server.stall(std::chrono::milliseconds(5000));
        res.set_content("late", "text/plain");
    });
    server.routes().Get(body, [this, body](const httplib::Request&, httplib::Response& res) {
        server.count(body);
        res.set_content_provider(1000, "application/zip", [this](std::size_t, std::size_t, httplib::DataSink& sink) {
            // Three bytes go out before the stall, which puts the failure in the body phase. The
            // same time limit then counts as an interruption.
            sink.write("abc", 3);
            server.stall(std::chrono::milliseconds(5000));
            return false;
        });
    });
    server.start();
    auto quick = options();
    // Well below the 5000 ms stalls, so the client gives up first in both cases.
    quick.request_timeout = std::chrono::milliseconds(700);
    auto timed_out = download_package_core(app_data.path(), kHost + head, std::nullopt, quick);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), kSourceTimeout);
    EXPECT_EQ(server.requests(head), 1);  // a time-out is not repeated
    auto interrupted = download_package_core(app_data.path(), kHost + body, std::nullopt, quick);
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), kSourceInterrupted);
    // Unlike a time-out before the headers, an interrupted body is tried a second time.
    EXPECT_EQ(server.requests(body), 2);
    EXPECT_EQ(test::names_in(staging()), std::vector<std::string>{});
}

TEST_F(PackageDownloadTest, ConnectFailures) {
    server.start();
    // The built-in root set does not know the test authority.
    auto untrusted = options();
    // With no certificates given, the built-in root set is used. The server is running and
    // reachable here, so only the certificate can make the connection fail.
    untrusted.root_certificates_pem.reset();
    auto refused = download_package_core(app_data.path(), std::string(kHost) + "/a.zip", std::nullopt, untrusted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kSourceConnection);

    auto closed = options();
    // The entry reads as host and port from the URL, followed by the address and port to use
    // instead. Nothing listens on that port, and the refusal gives the same sentence as the
    // rejected certificate.
    closed.connect_to = {"packages.example.test:443:127.0.0.1:" + std::to_string(test::closed_loopback_port())};
    auto nobody = download_package_core(app_data.path(), std::string(kHost) + "/a.zip", std::nullopt, closed);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error(), kSourceConnection);

    // A listener that never answers the TLS handshake: the connect time-out wins.
#ifdef _WIN32
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);  // httplib has started Winsock
#else
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the initialisation above, so bind picks a free one. It is read back
    // with getsockname and converted by ntohs below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough for the system to complete the TCP connection, although accept is never
    // called. The client therefore gets past connecting and waits for a handshake reply.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    auto silent = options();
    silent.connect_to = {"packages.example.test:443:127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
    // Far below the 3000 ms request limit, so it is the connect limit that ends the wait. The
    // socket has to stay open until the call returns, or the client would see a closed connection
    // instead.
    silent.connect_timeout = std::chrono::milliseconds(300);
    auto timed_out = download_package_core(app_data.path(), std::string(kHost) + "/a.zip", std::nullopt, silent);
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), kSourceTimeout);
    // Holds for all three calls together: a connection that fails leaves not even the folder.
    EXPECT_FALSE(std::filesystem::exists(staging()));
}

TEST_F(PackageDownloadTest, DigestRules) {
    const std::string path = unique("/p.zip");
    const std::string body = "package bytes";
    serve(path, body);
    server.start();
    std::string upper = sha256_hex(body);
    // toupper is undefined for negative values, hence the cast to unsigned char. Digits pass
    // through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Well formed once the blanks are trimmed, so this reaches the comparison with the content.
    // The message below quotes the value as it was given, blanks included.
    const std::string wrong = "  " + std::string(64, '0') + " ";
    auto mismatch = download(path, wrong);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "SHA-256 mismatch. Expected " + wrong + ", received " + sha256_hex(body) + ".");
    EXPECT_EQ(server.requests(path), 1);  // not repeated
    // The body had to arrive before its digest could be known, so this checks that the rejected
    // bytes were removed.
    EXPECT_EQ(test::names_in(staging()), std::vector<std::string>{});

    auto matched = download(path, " " + upper + "\n");
    ASSERT_TRUE(matched) << matched.error();
    EXPECT_EQ(matched->sha256, sha256_hex(body));
    // The second request shows that the failed attempt left nothing in the cache that could answer
    // this one.
    EXPECT_EQ(server.requests(path), 2);
}

TEST_F(PackageDownloadTest, RecentDownloadsAreAnsweredWithoutARequest) {
    const std::string path = unique("/cached.zip");
    const std::string body = "cached bytes";
    serve(path, body);
    server.start();
    std::string digest = sha256_hex(body);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto first = download(path, digest);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(server.requests(path), 1);
    // Same URL written with an upper-case host and the digest in upper case with blanks.
    auto again = download_package_core(app_data.path(), "https://PACKAGES.example.test" + path, " " + upper + " ",
                                       options());
    ASSERT_TRUE(again);
    // The entry is found because the host and digest are normalised for the key, and the whole
    // record of the first call comes back.
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(server.requests(path), 1);
    // Without an expected value the key differs; blanks only count as none.
    ASSERT_TRUE(download(path));
    EXPECT_EQ(server.requests(path), 2);
    ASSERT_TRUE(download(path, "   "));
    // Blanks alone select the entry stored just before without a digest, so the count does not
    // move.
    EXPECT_EQ(server.requests(path), 2);
    // The same bytes staged twice leave one file.
    EXPECT_EQ(test::names_in(staging()).size(), 1u);
    // A staged file that is gone turns the entry into a miss.
    std::filesystem::remove(first->staged_path);
    // Both entries point at the same file, so removing it is enough to force a new request: one
    // for the first call, one for the call without a digest, and this is the third.
    ASSERT_TRUE(download(path, digest));
    EXPECT_EQ(server.requests(path), 3);
}

TEST_F(PackageDownloadTest, AFailedWriteLeavesNoTemporaryFile) {
    const std::string path = unique("/disk.zip");
    serve(path, std::string(200'000, 'd'));
    server.start();
    fs::set_fault_hook([](fs::FileOp op, const fs::Path& p) -> std::optional<IoError> {
        // Matches only the temporary file that the body is written to before it gets its final
        // name. The Windows code is built by hand, so the disk-full sentence can be tested on any
        // platform.
        if (op == fs::FileOp::Write && test::text_of(p.filename()).starts_with(".tmp"))
            return make_windows_io_error(112, "There is not enough space on the disk.");
        return std::nullopt;
    });
    auto staged = download(path);
    // This fixture has no TearDown that clears the hook, so it must happen before an ASSERT can
    // leave the test.
    fs::set_fault_hook({});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "DISK_FULL: Windows reported insufficient disk space.");
    EXPECT_EQ(test::names_in(staging()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kb::download
