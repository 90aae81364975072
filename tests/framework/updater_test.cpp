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
#include <cstdio>
#include <fstream>
#include <thread>

#include "framework/minisign_fixture.hpp"
#include "platform/atomic_file.hpp"
#include "platform/current_executable.hpp"
#include "platform/file_mode.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace kb::framework {
namespace {

// Drives the updater end to end: the fixture makes a key pair, signs a package with it, serves the
// bytes over HTTPS, and hands the updater a release description and settings that trust that key.
// Plain tests below cover the parts that need no server: filling the feed address, comparing
// versions, reading the feed's answer and recognising a program by its header. The refusal tests
// look at the error text, and most of them also check that the program file and its folder are
// unchanged. The fixture's route reads `served` at request time, so a test sets those bytes before
// it downloads. The POSIX tests at the end fork a child to leave temporary files behind and then
// check what the sweep removes.
constexpr const char* kFeedPath = "/api/manager/updates/linux/x86_64/0.2.9";

// Writes the low byte first, so 0x8664 becomes 64 86. The string must already hold `at + 2` bytes,
// because operator[] does not grow it; both builders below therefore allocate their headers first.
void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// The 64-byte header of an ELF file (x86_64, position-independent executable unless told), then `body`.
std::string elf_program(const std::string& body = "", std::uint16_t machine = 62, char elf_class = 2,
                        std::uint16_t type = 3) {
    // Starting from zeroes leaves every field that is not set below at 0, such as the entry point
    // and the table offsets.
    std::string bytes(64, '\0');
    // The literal is split because a hex escape takes as many hex digits as follow it: written in
    // one piece, the E of ELF would be read as part of the escape.
    bytes.replace(0, 4, "\x7f" "ELF");
    // 2 marks a 64-bit file and 1 a 32-bit one. The length stays 64 bytes for both.
    bytes[4] = elf_class;
    bytes[5] = 1;  // little-endian
    bytes[6] = 1;
    // The file type at offset 16 and the machine at offset 18 are what the cases vary: type 3 is
    // position-independent, 2 has a fixed address, 1 is an object file and 4 a core dump.
    put16(bytes, 16, type);
    put16(bytes, 18, machine);
    bytes[20] = 1;
    return bytes + body;
}

// A PE file's headers (x64 executable image, PE32+ unless told) with the PE header at 0x80, then `body`.
std::string pe_program(const std::string& body = "", std::uint16_t machine = 0x8664, std::uint16_t characteristics = 0x0022,
                       std::uint16_t magic = 0x20b, std::uint32_t pe_at = 0x80) {
    // 128 bytes up to the PE header, 4 for its signature, 20 for the file header and 240 for the
    // optional header, 392 in all.
    std::string bytes(0x80 + 4 + 20 + 240, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The 32-bit offset of the PE header is written as two 16-bit halves. Only this pointer
    // follows `pe_at`; the header itself stays at 0x80, so another value makes a file whose
    // pointer leads elsewhere.
    put16(bytes, 0x3c, static_cast<std::uint16_t>(pe_at & 0xffff));
    put16(bytes, 0x3e, static_cast<std::uint16_t>(pe_at >> 16));
    // The length is given because the signature ends in two zero bytes, at which a plain C string
    // would stop.
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    put16(bytes, 0x80 + 4, machine);
    // The optional header's size, 16 bytes into the file header that follows the 4-byte signature.
    // It stays 240 even when `magic` asks for PE32.
    put16(bytes, 0x80 + 20, 240);
    // 0x0002 marks an executable image and 0x2000 a DLL, so 0x0022 is a program, 0x2022 a DLL and
    // 0x0020 no image at all.
    put16(bytes, 0x80 + 22, characteristics);
    put16(bytes, 0x80 + 24, magic);
    return bytes + body;
}

// GoogleTest builds a new fixture for each test, so keys, folders, request counts and `routed`
// start afresh. `server` is declared last and so is destroyed first, before the members that its
// route handler reads through `this`.
class UpdaterTest : public ::testing::Test {
protected:
    // Built anew on each call, so a change to `request_timeout` reaches the next call but not
    // settings already taken. The tests start the server before they call this.
    UpdaterSettings settings() {
        UpdaterSettings s;
        s.endpoints = {"https://updates.example.test/api/manager/updates/{{target}}/{{arch}}/{{current_version}}"};
        // The setting takes the public key's text wrapped in base64, the same wrapping that
        // publish() gives a signature.
        s.public_key = test::base64(key.public_text);
        s.current_version = "0.2.9";
        s.target = "linux";
        s.arch = "x86_64";
        s.download.root_certificates_pem = test::test_certificates().ca_pem;
        // The addresses keep the host name, which the certificate has to match, while the
        // connection itself goes to the test server.
        s.download.connect_to = {server.connect_to("updates.example.test")};
        s.download.connect_timeout = std::chrono::milliseconds(2000);
        s.download.request_timeout = request_timeout;
        return s;
    }
    // The running program as the updater sees it: an executable file in its own folder.
    std::filesystem::path program() {
        // The file is written only when it is missing, so a later call gives the path without
        // undoing an install. The size limit test depends on that when it reads the installed
        // file's size through program().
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
        // The route is added and the server started on the first call only; later calls just build
        // another release. A test that starts the server itself, as the missing file test does,
        // must not call this too, since `routed` would still be false and the server would be
        // started twice.
        if (!routed) {
            server.routes().Get("/files/kestrelbloom-0.3.0", [this](const httplib::Request& req, httplib::Response& res) {
                // fetches() reads this count, which lets a test prove that a package was refused
                // before its download.
                server.count(req.path);
                res.set_content(served, "application/octet-stream");
            });
            server.start();
            routed = true;
        }
        // The version is 0.3.0 whatever was signed, so a test can offer one version and sign
        // another. `signature` comes in as minisign's text and is wrapped in base64 here; an empty
        // one stays empty and stands for an unsigned release.
        return {"0.3.0", "Faster scans.", "2026-12-01T10:00:00Z", "https://updates.example.test/files/kestrelbloom-0.3.0",
                signature.empty() ? "" : test::base64(signature)};
    }
    // Signed as a release of `version` for this platform is signed: with
    // "kestrelbloom {version} linux x86_64" as its trusted comment.
    std::string sign(const std::string& package, bool legacy = false, const std::string& version = "0.3.0") {
        return sign_as(package, "kestrelbloom " + version + " linux x86_64", legacy);
    }
    std::string sign_as(const std::string& package, const std::string& comment, bool legacy = false) {
        // Each call overwrites the same file, and the last package stays there. The test of older
        // releases signs that file again with a comment of its own.
        test::write_file(signing / "package", package);
        return key.sign(signing / "package", comment, legacy);
    }
    // Counts requests for the published program alone; the other routes that tests add are not
    // included.
    int fetches() { return server.requests("/files/kestrelbloom-0.3.0"); }

    // Handlers read this while a request runs and there is no lock, so tests change it between
    // downloads.
    std::string served;
    bool routed = false;
    // Raised by the size limit test, whose packages take far longer to send than the others.
    std::chrono::milliseconds request_timeout{5000};
    test::TempDir install;
    test::TempDir signing;
    // The one key that settings() trusts. A test that needs a foreign signature makes a second
    // MinisignKey.
    test::MinisignKey key;
    test::TestServer server;
};

TEST(UpdaterFeed, FeedUrlFillsThePlaceholders) {
    EXPECT_EQ(feed_url("https://kestrelbloom.app/api/manager/updates/{{target}}/{{arch}}/{{current_version}}", "linux",
                       "x86_64", "0.2.9"),
              "https://kestrelbloom.app/api/manager/updates/linux/x86_64/0.2.9");
    // A placeholder that occurs twice is filled twice, and the value is percent-encoded: the space
    // becomes %20 and the slash %2F, so a version cannot add a path segment of its own.
    EXPECT_EQ(feed_url("https://h/{{current_version}}?v={{current_version}}", "t", "a", "1.0.0-rc 1/x"),
              "https://h/1.0.0-rc%201%2Fx?v=1.0.0-rc%201%2Fx");
}

TEST(UpdaterFeed, VersionsCompareAsSemanticVersions) {
    // The rows cover numeric order (0.2.10 is above 0.2.9, rc.10 above rc.2), a pre-release below
    // its release, a numeric identifier below a word, and build metadata that does not count. Text
    // that is no full version, such as "banana" or the two-part "0.2", ranks below a real one.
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
        // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(UpdaterFeed, AnswersThatAreNotReleasesAreRefused) {
    const std::string prefix = "The update feed's answer could not be read: ";
    struct Case {
        const char* body;
        // The part after the common prefix, so each row shows just the reason for its refusal.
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
    // Notes and date are read when present, and a field the updater does not know, here `extra`,
    // does not make the answer unreadable.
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
    // The handler holds the locals by reference, so one route plays every feed state: the test
    // changes `status` or `version` and asks again.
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
    // The result has two layers: the outer one fails when the feed could not be asked or read, the
    // inner one is empty when there is no update. A 204 is thus a success with nothing in it.
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    // Shows that the endpoint's placeholders were filled from the settings' target, architecture
    // and version.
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
        // `status` is still 200 here, so the feed gives a complete, readable release and the
        // version alone makes it no update.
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
    // Runs once with a prehashed signature and once with the plain one, as the updater handles
    // both forms.
    for (bool legacy : {false, true}) {
        // The filler letter differs between the rounds, so the second cannot pass on the file that
        // the first installed. The size is 64 + 600,000 + 11 = 600,075 bytes.
        const std::string package = elf_program(std::string(600'000, legacy ? 'L' : 'P') + "new program");
        served = package;
        UpdateRelease release = publish(sign(package, legacy));
        std::filesystem::path path = program();
        // Puts the old content back, because in the second round the file still holds the first
        // round's package.
        test::write_file(path, "old program");

        // Stays empty unless `started` is called with a known total, so the comparison below also
        // fails when the length was not passed on.
        std::optional<std::uint64_t> announced;
        std::uint64_t received = 0;
        bool verified = false;
        UpdateProgress progress;
        progress.started = [&](std::optional<std::uint64_t> total) { announced = total; };
        // Each call reports the bytes of one piece, not a running total, so the pieces are added
        // up and must come to the package's size.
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
        // The program is the folder's sole entry, so the temporary file was renamed or removed and
        // no backup stayed.
        EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"});
    }
}

TEST_F(UpdaterTest, APackageThatDoesNotVerifyInstallsNothing) {
    const std::string package = elf_program(std::string(300'000, 'n') + "new program");
    // Signed before the package is altered, so the rows below can pair a genuine signature with
    // the wrong bytes.
    const std::string good_signature = sign(package);
    test::MinisignKey other;
    // Kept under its own name beside the file that sign_as() writes. The comment names the right
    // version and platform, which leaves the key as the one difference.
    test::write_file(signing / "other", package);
    const std::string other_signature = other.sign(signing / "other", "kestrelbloom 0.3.0 linux x86_64");
    std::string flipped = package;
    // Changes one filler byte, 'n' to 'N', well past the 64-byte header. The file still looks like
    // a program for this platform, so the signature is what gives it away.
    flipped[1234] ^= 0x20;

    // Each row spoils one thing, and the start of the error tells which check refused it.
    // Minisign's global signature covers the trusted comment as well, so an edited comment is
    // caught although the package is intact. The truncated row loses the last 30 characters of the
    // signature text.
    struct Case {
        const char* what;
        std::string served;
        std::string signature;  // the signature text, before the feed's base64
        std::string error_start;
    } cases[] = {
        {"a flipped byte", flipped, good_signature, "The update's signature does not match the downloaded package."},
        {"another key id", package, other_signature, "The update is signed with another key (key id "},
        {"an edited trusted comment", package,
         test::with_trusted_comment(good_signature, "kestrelbloom 9.9.9 linux x86_64"),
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
        // `verified` must not be reported for a refused package, since a caller would take it as
        // leave to go on.
        EXPECT_FALSE(verified) << c.what;
        EXPECT_EQ(test::read_file(path), "old program") << c.what;
        EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"}) << c.what;
    }
}

TEST_F(UpdaterTest, TheProgramKeyIsTheOnlyKeyThatCounts) {
    // A package signed by a key the feed itself could name is still refused: only the key the
    // updater was given is trusted.
    const std::string package = elf_program("new program");
    test::MinisignKey attacker;
    test::write_file(signing / "p", package);
    served = package;
    // The comment is the one a real release would carry and the bytes match the signature, so
    // nothing but the key can be the reason for the refusal.
    UpdateRelease release = publish(attacker.sign(signing / "p", "kestrelbloom 0.3.0 linux x86_64"));
    auto installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("The update is signed with another key")) << installed.error();
    EXPECT_EQ(test::read_file(program()), "old program");
}

TEST_F(UpdaterTest, DownloadFailuresInstallNothing) {
    server.routes().Get("/files/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();
    // The trusted comment is checked before the download, so the signature has to be genuine and
    // name 0.3.0 for the request to be made at all. The signed content does not matter, because
    // the package never arrives.
    const std::string signature = sign("anything");
    UpdateRelease release{"0.3.0", "", "", "https://updates.example.test/files/missing", test::base64(signature)};
    auto installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "The update download returned HTTP 404 Not Found.");

    // Same host and path, now without TLS: the address itself is refused, with another error than
    // the 404 above.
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
    const std::string old_release = elf_program(std::string(200'000, 'o') + "program 0.2.0");
    served = old_release;
    for (bool legacy : {false, true}) {
        // The order of the rows matters. Braced initialisers run from first to last, and the
        // second row signs the file that sign() wrote for the first. The third row shows that the
        // version must match as a whole: 0.3.0-rc.1 does not pass for 0.3.0.
        struct Case {
            std::string signature;
            std::string comment;
        } cases[] = {
            {sign(old_release, legacy, "0.2.0"), "kestrelbloom 0.2.0 linux x86_64"},
            {key.sign(signing / "package", "timestamp:1765000000\tfile:kestrelbloom", legacy),
             "timestamp:1765000000\tfile:kestrelbloom"},
            {sign(old_release, legacy, "0.3.0-rc.1"), "kestrelbloom 0.3.0-rc.1 linux x86_64"},
        };
        for (const Case& c : cases) {
            UpdateRelease release = publish(c.signature);
            auto installed = download_and_install_update(settings(), release, program(), {});
            ASSERT_FALSE(installed) << c.comment;
            EXPECT_EQ(installed.error(), "The update's signed trusted comment \"" + c.comment +
                                             "\" does not name the offered version 0.3.0 for linux x86_64; a release "
                                             "is signed with \"kestrelbloom 0.3.0 linux x86_64\".");
            EXPECT_EQ(test::read_file(program()), "old program");
            EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"});
        }
    }
    EXPECT_EQ(fetches(), 0) << "a package signed for another version is not even downloaded";
}

// A genuinely signed package of another platform or processor would replace this program with
// one that cannot start, and so can never update itself again.
TEST_F(UpdaterTest, APackageOfAnotherPlatformOrProcessorIsRefused) {
    // Signed for another platform or processor, or in the form that names the version alone:
    // refused before the download.
    served = pe_program("program 0.3.0 for windows");
    // Two comments name a full but different platform and two leave out part of it. Both kinds
    // fail, because the comment must equal the expected text and not merely begin like it.
    for (const char* comment : {"kestrelbloom 0.3.0 windows x86_64", "kestrelbloom 0.3.0 linux aarch64",
                                "kestrelbloom 0.3.0", "kestrelbloom 0.3.0 linux"}) {
        UpdateRelease release = publish(sign_as(served, comment));
        auto installed = download_and_install_update(settings(), release, program(), {});
        ASSERT_FALSE(installed) << comment;
        EXPECT_EQ(installed.error(), std::string("The update's signed trusted comment \"") + comment +
                                         "\" does not name the offered version 0.3.0 for linux x86_64; a release is "
                                         "signed with \"kestrelbloom 0.3.0 linux x86_64\".");
    }
    // One count for the whole loop: none of the four releases led to a request.
    EXPECT_EQ(fetches(), 0);

    // Signed for this platform, yet not one of its programs: refused before the rename.
    struct Case {
        // Each package here is signed by the right key with the right comment, so the earlier
        // checks pass and the file's own header decides.
        const char* what;
        std::string package;
    } cases[] = {
        {"a Windows program", pe_program("program 0.3.0")},
        {"an ELF program for aarch64", elf_program("program 0.3.0", 183)},
        {"a 32-bit ELF program", elf_program("program 0.3.0", 3, 1)},
        {"an ELF object file", elf_program("program 0.3.0", 62, 2, 1)},
        {"a shell script", "#!/bin/sh\necho 0.3.0\n"},
        {"an empty file", ""},
    };
    for (const Case& c : cases) {
        served = c.package;
        UpdateRelease release = publish(sign(served));
        bool verified = false;
        UpdateProgress progress;
        progress.verified = [&] { verified = true; };
        auto installed = download_and_install_update(settings(), release, program(), progress);
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error(), "The update package is not a program for linux x86_64.") << c.what;
        // The header is checked before `verified` is reported, so a good signature alone does not
        // trigger the callback.
        EXPECT_FALSE(verified) << c.what;
        EXPECT_EQ(test::read_file(program()), "old program") << c.what;
        EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"}) << c.what;
    }
}

TEST(UpdaterPackage, AProgramOfThisPlatformIsToldByItsHeader) {
    auto bytes = [](const std::string& text) {
        return std::vector<unsigned char>(text.begin(), text.end());
    };
    // The pointer says 0x2000, or 8192, while the file has 392 bytes, so the check must notice
    // that the PE header lies outside what it was given.
    std::string far_pe = pe_program("", 0x8664, 0x0022, 0x20b, 0x2000);
    // Near misses stand beside the good headers: the right format with the wrong machine, a
    // machine and a word size that disagree, a header cut at 40 of its 64 bytes, and a sound
    // header asked about for the other platform. A processor name the check does not know gives
    // false too.
    struct Case {
        const char* what;
        std::string head;
        const char* target;
        const char* arch;
        bool program;
    } cases[] = {
        {"ELF x86_64, position-independent", elf_program(), "linux", "x86_64", true},
        {"ELF x86_64, fixed address", elf_program("", 62, 2, 2), "linux", "x86_64", true},
        {"ELF aarch64", elf_program("", 183), "linux", "aarch64", true},
        {"ELF 32-bit x86", elf_program("", 3, 1), "linux", "x86", true},
        {"ELF aarch64 on x86_64", elf_program("", 183), "linux", "x86_64", false},
        {"ELF 32-bit with the x86_64 machine", elf_program("", 62, 1), "linux", "x86_64", false},
        {"ELF core dump", elf_program("", 62, 2, 4), "linux", "x86_64", false},
        {"ELF header cut short", elf_program().substr(0, 40), "linux", "x86_64", false},
        {"ELF for Windows", elf_program(), "windows", "x86_64", false},
        {"ELF for an unknown processor name", elf_program(), "linux", "riscv64", false},
        {"PE x64 image", pe_program(), "windows", "x86_64", true},
        {"PE arm64 image", pe_program("", 0xaa64), "windows", "aarch64", true},
        {"PE x86 image", pe_program("", 0x14c, 0x0102, 0x10b), "windows", "x86", true},
        {"PE x64 DLL", pe_program("", 0x8664, 0x2022), "windows", "x86_64", false},
        {"PE object, not an image", pe_program("", 0x8664, 0x0020), "windows", "x86_64", false},
        {"PE arm64 on x86_64", pe_program("", 0xaa64), "windows", "x86_64", false},
        {"PE32 header with the x64 machine", pe_program("", 0x8664, 0x0022, 0x10b), "windows", "x86_64", false},
        {"PE header beyond the head", far_pe, "windows", "x86_64", false},
        {"PE for Linux", pe_program(), "linux", "x86_64", false},
        {"MZ alone", "MZ", "windows", "x86_64", false},
        {"a script", "#!/bin/sh\n", "linux", "x86_64", false},
        {"nothing", "", "linux", "x86_64", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_program_for(bytes(c.head), c.target, c.arch), c.program) << c.what;

    // The running test program is one of this platform's own.
    auto self = sys::current_executable();
    // Reads the start of the test binary itself, so the check also meets a header that a real
    // linker wrote.
    ASSERT_TRUE(self);
    std::string head(kProgramHeadSize, '\0');
    std::ifstream file(*self, std::ios::binary);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer ends the read early, and gcount() tells how much arrived.
    // Cutting the rest keeps padding zeroes from being taken for file content.
    head.resize(static_cast<std::size_t>(file.gcount()));
    EXPECT_TRUE(is_program_for(bytes(head), updater_target(), updater_arch())) << updater_target() << " " << updater_arch();
}

TEST_F(UpdaterTest, OnlyAVersionNewerThanTheRunningOneIsInstalled) {
    // Signed exactly as the offered version, yet not newer: the same version, or an older one.
    for (const char* version : {"0.2.9", "0.2.1", "0.2.9-rc.1"}) {
        // Not a program at all, which does not matter here: the release is refused before its
        // bytes are requested.
        served = std::string("program ") + version;
        UpdateRelease release = publish(sign(served, false, version));
        // publish() says 0.3.0, so the version is set afterwards. Offer and signed comment then
        // agree, and being no newer is the one reason left. 0.2.9-rc.1 counts as older than 0.2.9,
        // being its pre-release.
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
    served = elf_program();
    // Grows the 64-byte header to one byte over the limit, so the file is still a program for this
    // platform and only its size stands in the way.
    served.resize(kPlainSignatureSizeLimit + 1, 'b');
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
            // `offset` is the number of bytes sent so far. Reaching the end calls done(), which
            // closes the chunked body properly instead of breaking the connection off.
            if (offset >= served.size()) {
                sink.done();
                return true;
            }
            // Pieces of 1 MiB: 64 of them come exactly to the limit, and the last piece is the
            // single byte that passes it.
            std::size_t n = std::min<std::size_t>(1 << 20, served.size() - offset);
            return sink.write(served.data() + offset, n);
        });
    });
    // The same bytes and signature under another address, so the missing length is all that
    // differs from the refusal above.
    UpdateRelease unsized = release;
    unsized.url = "https://updates.example.test/files/unsized";
    installed = download_and_install_update(settings(), unsized, program(), {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), refused);
    EXPECT_EQ(test::names_in(install.path()), std::vector<std::string>{"kestrelbloom"});

    // Same package, one byte over the limit, now signed over its hash: the limit applies to the
    // plain form alone.
    release = publish(sign(served, /*legacy=*/false));
    installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(std::filesystem::file_size(program()), kPlainSignatureSizeLimit + 1);

    // At the limit itself the plain form still installs.
    served.pop_back();
    // The bytes changed, so they need a new signature. The size checked below is one byte less
    // than after the previous install, which shows that this install took place.
    release = publish(sign(served, /*legacy=*/true));
    installed = download_and_install_update(settings(), release, program(), {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(std::filesystem::file_size(program()), kPlainSignatureSizeLimit);
}

#ifndef _WIN32
// The download is ended with its process, a forked child: Windows has no fork.
std::vector<std::string> update_leftovers(const std::filesystem::path& folder) {
    // Picks names by prefix alone, so folders and links with the prefix are listed as well.
    std::vector<std::string> found;
    for (const std::string& name : test::names_in(folder))
        if (name.starts_with(kUpdateTempPrefix)) found.push_back(name);
    return found;
}

TEST_F(UpdaterTest, ADownloadEndedWithItsProgramLeavesNothingBehindForLong) {
    // The package arrives in part and then stalls, until the process downloading it is killed.
    std::atomic<bool> released = false;
    server.routes().Get("/files/stalling", [&](const httplib::Request&, httplib::Response& res) {
        // Announces 1,000,000 bytes but sends 100,000, so the client goes on waiting for the rest
        // with its temporary file open.
        res.set_content_provider(1'000'000, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) return sink.write(std::string(100'000, 's').data(), 100'000);
                                     // Three ways out: the test releases it, the client is gone,
                                     // or the server is stopping. Without them this handler would
                                     // keep a server thread busy for good. Returning false then
                                     // breaks off the unfinished answer.
                                     while (!released && sink.is_writable() && !server.stopping())
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     return false;
                                 });
    });
    served = elf_program("new program");
    UpdateRelease release = publish(sign(served));
    const std::filesystem::path path = program();
    UpdateRelease stalling = release;
    stalling.url = "https://updates.example.test/files/stalling";
    // Settings, path and release are prepared before the fork, so the child starts the download
    // with values that are ready.
    const UpdaterSettings s = settings();

    // A child forked from this process, whose server threads run on, can now and then hang on a
    // lock one of them held at the fork, before it asks for anything; such a child is replaced.
    for (int attempt = 0; attempt < 3 && update_leftovers(install.path()).empty(); ++attempt) {
        pid_t child = ::fork();
        if (child == 0) {
            (void)download_and_install_update(s, stalling, path, {});
            // Leaves without running destructors or exit handlers. Otherwise the child would clean
            // up its copy of the fixture, and with it folders that the parent still uses.
            std::_Exit(0);
        }
        ASSERT_GT(child, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits for the temporary file to appear, at most 10 seconds, so the kill falls in the
        // middle of a download. SIGKILL cannot be caught, so the child has no chance to remove the
        // file.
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
    // The prefix alone does not make an entry a leftover: a folder and a symbolic link that carry
    // it must both survive the sweep.
    std::filesystem::create_directory(install / (std::string(kUpdateTempPrefix) + "folder"));
    std::filesystem::create_symlink(path, install / (std::string(kUpdateTempPrefix) + "linked"));

    // An ordinary install in the same folder also clears away what the killed download left.
    auto installed = download_and_install_update(s, release, path, {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(path), served);
    std::vector<std::string> kept{live->path().filename().string(), std::string(kUpdateTempPrefix) + "folder",
                                  std::string(kUpdateTempPrefix) + "linked"};
    // The live file's name is chosen by create_in(), so its place in the list is not known
    // beforehand and the expected names are sorted before the comparison.
    std::ranges::sort(kept);
    EXPECT_EQ(update_leftovers(install.path()), kept);
    EXPECT_TRUE(std::filesystem::exists(install / ".tmpAbC123"));

    // The start and the update check sweep the same way.
    live->discard();
    auto again = fs::TempFile::create_in(install.path(), kUpdateTempPrefix);
    ASSERT_TRUE(again);
    std::filesystem::path left = again->path();
    again->file().close();  // its writer is gone, as when the program was ended
    // Takes the program's path and sweeps the folder that holds it.
    remove_update_leftovers(path);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(install / ".tmpAbC123"));
}

// A leftover whose writer set the program's mode on it (0755, or a read-only one) and then
// ended before the rename still goes: the sweep needs no write permission. Run as a user of
// its own (nobody, when the tests run as root), as root writes whatever the mode.
TEST_F(UpdaterTest, ALeftoverGoesWhateverItsModeButOnlyWhenItIsTheUsersOwn) {
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    // A folder of its own, which can be given to the other user while the temporary folder around
    // it keeps its owner.
    const std::filesystem::path folder = install / "program";
    std::filesystem::create_directory(folder);
    const std::string prefix(kUpdateTempPrefix);
    if (root) {
        // 0711 lets other users pass through the outer folder without listing it, which is enough
        // to reach the inner one.
        ASSERT_EQ(::chmod(install.path().c_str(), 0711), 0);
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        // Another user's file of the same form, writable by all: not this user's to remove.
        test::write_file(folder / (prefix + "Other1"), "another user's");
        // Set explicitly, since the umask may have taken write permission away when the file was
        // created.
        ASSERT_EQ(::chmod((folder / (prefix + "Other1")).c_str(), 0666), 0);
    }
    // A process that gives up root in all three of its user ids cannot take it back, so this
    // happens in a child and the test process keeps its rights.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group. Exit codes 10 to 13 mean that the preparation failed, and they stay clear of the
        // result bits, which reach 7 at most.
        if (root && (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0))
            std::_Exit(10);
        struct Leftover {
            const char* name;
            mode_t mode;
        } leftovers[] = {{"Ro0444", 0444}, {"Rx0555", 0555}, {"Rw0644", 0644}};
        for (const Leftover& leftover : leftovers) {
            const std::filesystem::path left = folder / (prefix + leftover.name);
            std::FILE* file = std::fopen(left.c_str(), "w");
            if (!file) std::_Exit(11);
            std::fputs("part of a program", file);
            std::fclose(file);
            // The mode is set after the file was written and closed, so nobody holds it open when
            // the sweep runs.
            if (::chmod(left.c_str(), leftover.mode) != 0) std::_Exit(12);
        }
        // A download that still runs, with the program's mode already set on its file.
        auto live = fs::TempFile::create_in(folder, kUpdateTempPrefix);
        if (!live || !fs::set_file_permissions(live->file(), 0555)) std::_Exit(13);
        // No program file exists in this folder; the path just tells the sweep where to look.
        remove_update_leftovers(folder / "kestrelbloom");
        // One bit for each kind of failure, so the exit code can report several at once: 5 means
        // that a leftover stayed and another user's file went.
        int failures = 0;
        for (const Leftover& leftover : leftovers)
            if (std::filesystem::exists(folder / (prefix + leftover.name))) failures |= 1;
        if (!std::filesystem::exists(live->path())) failures |= 2;
        // The other user's file exists only when the tests run as root, so it is checked only
        // then.
        if (root && !std::filesystem::exists(folder / (prefix + "Other1"))) failures |= 4;
        live->discard();
        std::_Exit(failures);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a leftover stayed, 2: a live download's file went, 4: another user's went";
    EXPECT_EQ(update_leftovers(folder), root ? std::vector<std::string>{prefix + "Other1"} : std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace kb::framework
