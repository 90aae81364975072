/*
 * Tests fetching a package from a site that gives out download links only in exchange for a token
 * and cookies from its plugin page. The first tests feed plain values to the checks and parsers:
 * source record, page URL, fallback conditions, cache key, cookies and token. The flow tests then
 * run the whole path on loopback: read the page, post the token and cookies, and fetch the URL in
 * the answer. If the site cannot be reached, a reviewed CDN address is tried over HTTPS and then
 * over plain HTTP. Results are cached for the process, so each flow test uses a page address of
 * its own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "download/plugins4free.hpp"
#include "download/plugins4free_package.hpp"
#include "platform/sha256.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace kb::download {
namespace {

// The defaults form a valid record, so a test changes only the field it is about.
Plugins4FreeDownloadSource source_of(std::string page, std::string id = "42", std::string file = "My Plugin.zip") {
    return {"plugins4free", std::move(page), std::move(id), std::move(file)};
}

TEST(Plugins4FreeSource, Checks) {
    const std::string page = "https://plugins4free.com/plugin/1/";
    // Folds both outcomes into one string, so accepted and refused records can be compared in the
    // same way.
    auto check = [&](Plugins4FreeDownloadSource s) -> std::string {
        auto r = check_plugins4free_source(s);
        return r ? "ok" : r.error();
    };
    const std::string incomplete = "The reviewed Plugins4Free download details are incomplete.";
    EXPECT_EQ(check(source_of(page)), "ok");
    // The source name is compared with case, so the capitalised spelling is unknown.
    EXPECT_EQ(check({"Plugins4Free", page, "42", "a.zip"}), "Unsupported reviewed download source.");
    // A plus sign and leading zeros are accepted, and the third value is the largest unsigned
    // 64-bit number.
    for (const char* id : {"+42", "042", "18446744073709551615", "0"}) EXPECT_EQ(check(source_of(page, id)), "ok") << id;
    // Blanks are not trimmed for this check, and the long number is one above the 64-bit maximum,
    // so it must be refused rather than wrap to 0.
    for (const char* id : {" 42", "-1", "", "+", "18446744073709551616", "4 2", "x"})
        EXPECT_EQ(check(source_of(page, id)), incomplete) << id;
    // A file name of blanks only counts as missing, which is a different error from one with
    // forbidden characters.
    EXPECT_EQ(check(source_of(page, "1", "  \t")), incomplete);
    EXPECT_EQ(check(source_of(page, "1", "a/b.zip")), "The reviewed download filename is invalid.");
    // Both kinds of slash are refused on every platform, even at the end, so the name cannot carry
    // a path.
    EXPECT_EQ(check(source_of(page, "1", "a.zip\\")), "The reviewed download filename is invalid.");
    EXPECT_EQ(parse_plugin_id("+042"), 42u);
}

TEST(Plugins4FreePageUrl, HeldToTheSiteDomain) {
    for (const char* ok : {"https://plugins4free.com/p/1", "https://www.plugins4free.com/p",
                           "https://www.www.plugins4free.com/p", "https://PLUGINS4FREE.com:8443/p?x=1"})
        EXPECT_TRUE(check_plugins4free_page_url(ok)) << ok;
    const std::string wrong = "Plugins4Free download actions must come from plugins4free.com.";
    for (const char* bad : {"https://cdn.plugins4free.com/p", "https://evilplugins4free.com/p", "https://example.com/"})
        EXPECT_EQ(check_plugins4free_page_url(bad).error(), wrong) << bad;
    EXPECT_EQ(check_plugins4free_page_url("http://plugins4free.com/p").error(), "Only HTTPS download URLs are allowed.");
}

// The reviewed URL is used without asking the site, so many conditions must hold together. The
// cases from the missing digest onwards each break one of them, and failing any drops the
// fallback.
TEST(Plugins4FreeArtifact, FallbackConditions) {
    // Only the form matters here: 64 hexadecimal digits in either case. No content is compared
    // yet.
    const std::string digest(64, 'A');
    // A null artifact stands for a call with no reviewed URL. The page is dereferenced without a
    // check, so each one listed here must be parseable.
    auto fallback = [&](const char* page, const char* artifact, std::optional<std::string> expected) {
        auto parsed = url::parse(page);
        return check_plugins4free_artifact_url(*parsed, artifact ? std::optional<std::string>(artifact) : std::nullopt,
                                               expected);
    };
    const char* page = "https://plugins4free.com/plugin/7/";
    auto present = fallback(page, "https://cdn.plugins4free.com/f/a.zip", " " + digest + " ");
    ASSERT_TRUE(present);
    // Trimmed but still in upper case, so lowering the case is left to later steps.
    EXPECT_EQ(present->expected_sha256, digest);
    EXPECT_EQ(present->artifact_url.href(), "https://cdn.plugins4free.com/f/a.zip");
    EXPECT_TRUE(fallback("https://www.plugins4free.com/p", "https://a.b.plugins4free.com/f.zip", digest));
    // 443 is the default port for HTTPS, so writing it out is the same as leaving it off.
    EXPECT_TRUE(fallback(page, "https://plugins4free.com:443/f.zip", digest));
    EXPECT_TRUE(fallback(page, "https://PLUGINS4FREE.com/f.zip", digest));

    // The digest, optional in the normal flow, is required here. Missing, 63 digits, 65 digits and
    // a letter outside the hexadecimal range are all refused.
    EXPECT_FALSE(fallback(page, "https://cdn.plugins4free.com/f.zip", std::nullopt));
    EXPECT_FALSE(fallback(page, "https://cdn.plugins4free.com/f.zip", std::string(63, 'a')));
    EXPECT_FALSE(fallback(page, "https://cdn.plugins4free.com/f.zip", std::string(65, 'a')));
    EXPECT_FALSE(fallback(page, "https://cdn.plugins4free.com/f.zip", std::string(63, 'a') + "g"));
    // The general page check accepts this host, and a port of 8443 too, but the fallback takes
    // neither.
    EXPECT_FALSE(fallback("https://www.www.plugins4free.com/p", "https://cdn.plugins4free.com/f.zip", digest));
    EXPECT_FALSE(fallback("https://plugins4free.com:8443/p", "https://cdn.plugins4free.com/f.zip", digest));
    EXPECT_FALSE(fallback("https://u@plugins4free.com/p", "https://cdn.plugins4free.com/f.zip", digest));
    EXPECT_FALSE(fallback(page, nullptr, digest));
    EXPECT_FALSE(fallback(page, "http://cdn.plugins4free.com/f.zip", digest));
    // The artifact URL must be plain: no query, fragment, user details or unusual port, and a path
    // that names something.
    EXPECT_FALSE(fallback(page, "https://cdn.plugins4free.com/f.zip?x=1", digest));
    EXPECT_FALSE(fallback(page, "https://cdn.plugins4free.com/f.zip#x", digest));
    EXPECT_FALSE(fallback(page, "https://u:p@cdn.plugins4free.com/f.zip", digest));
    EXPECT_FALSE(fallback(page, "https://cdn.plugins4free.com:8443/f.zip", digest));
    EXPECT_FALSE(fallback(page, "https://cdn.plugins4free.com/", digest));
    EXPECT_FALSE(fallback(page, "https://evilplugins4free.com/f.zip", digest));
}

TEST(Plugins4FreeKey, Fields) {
    // Every field has blanks around it or letters in upper case, to show what is normalised: all
    // are trimmed, but only the digest is lowered. The URL and the file name keep their case.
    auto source = Plugins4FreeDownloadSource{"plugins4free", " https://Plugins4free.com/p ", " 42 ", " A.zip "};
    EXPECT_EQ(plugins4free_download_key(source, std::string(" ABC "), std::string("https://cdn.plugins4free.com/a.zip")),
              "plugins4free|https://Plugins4free.com/p|42|A.zip|abc|https://cdn.plugins4free.com/a.zip");
    // Missing values leave empty fields, so the key keeps its five separators and a digest cannot
    // be mistaken for a URL.
    EXPECT_EQ(plugins4free_download_key(source, std::nullopt, std::nullopt), "plugins4free|https://Plugins4free.com/p|42|A.zip||");
}

TEST(Plugins4FreeCookies, FirstPartsJoined) {
    // Each line tries one rule: text after the first semicolon is dropped, the header name matches
    // in any case, and blanks are trimmed. A value with bytes outside ASCII and one with nothing
    // before the semicolon are skipped.
    std::vector<Header> headers{{"Set-Cookie", "a=1; Path=/; HttpOnly"},
                                {"Content-Type", "text/html"},
                                {"set-cookie", " b=2 ;Secure"},
                                {"Set-Cookie", "c=\xC3\xA9"},
                                {"Set-Cookie", " ; Path=/"},
                                {"Set-Cookie", "a=3"}};
    // The two values for a are both kept, in the order received; a later one does not replace the
    // earlier.
    EXPECT_EQ(collect_response_cookies(headers), "a=1; b=2; a=3");
    // When nothing usable remains there is no value at all, rather than an empty string, so the
    // caller can leave the header out.
    EXPECT_EQ(collect_response_cookies({{"Set-Cookie", "c=\xC3\xA9"}}), std::nullopt);
    EXPECT_EQ(collect_response_cookies({}), std::nullopt);
}

TEST(Plugins4FreeToken, QuotedValueAfterTheFirstName) {
    // The search starts at the header name, passes its closing quote, the colon and blanks, and
    // takes what the next pair of quotes encloses, trimmed.
    EXPECT_EQ(find_csrf_token("headers: {'X-CSRF-TOKEN':  ' tok-1 '}"), "tok-1");
    EXPECT_EQ(find_csrf_token("<meta> X-CSRF-TOKEN\" : \"abc\""), "abc");
    EXPECT_EQ(find_csrf_token("X-CSRF-TOKEN: abc"), std::nullopt);
    // The value has to end with the same kind of quote it began with.
    EXPECT_EQ(find_csrf_token("X-CSRF-TOKEN: 'abc\""), std::nullopt);
    EXPECT_EQ(find_csrf_token("X-CSRF-TOKEN: '   '"), std::nullopt);
    // The name is matched with case, unlike the cookie header names above.
    EXPECT_EQ(find_csrf_token("x-csrf-token: 'abc'"), std::nullopt);
    // The text ends right after the name, so the scan must stop without reading beyond it.
    EXPECT_EQ(find_csrf_token("X-CSRF-TOKEN"), std::nullopt);
    // Only the first occurrence counts.
    EXPECT_EQ(find_csrf_token("X-CSRF-TOKEN: none; X-CSRF-TOKEN: 'late'"), std::nullopt);
}

// The site, its CDN and a plain HTTP mirror, all on loopback.
class Plugins4FreeFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The page URL is part of the cache key. Using the test's name in it keeps one test from
        // being answered with another's result.
        prefix = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        page = "https://plugins4free.com" + prefix + "/plugin/42/?tab=files";
    }
    // Passing false sends that host's HTTPS traffic to a closed port, where the connection fails
    // at once. The CDN host is listed twice: the first entry is for HTTPS, the last leads to the
    // plain HTTP mirror and stays in place whatever the arguments.
    DownloadOptions options(bool site_up = true, bool cdn_up = true) {
        DownloadOptions o;
        o.root_certificates_pem = test::test_certificates().ca_pem;
        std::string closed = std::to_string(test::closed_loopback_port());
        o.connect_to = {site_up ? site.connect_to("plugins4free.com") : "plugins4free.com:443:127.0.0.1:" + closed,
                        cdn_up ? site.connect_to("cdn.plugins4free.com") : "cdn.plugins4free.com:443:127.0.0.1:" + closed,
                        mirror.connect_to("cdn.plugins4free.com")};
        o.connect_timeout = std::chrono::milliseconds(2000);
        o.request_timeout = std::chrono::milliseconds(3000);
        return o;
    }
    // The page with two cookies and a token, the POST that checks them, and the package.
    void serve_site(std::string answer = "") {
        // The path is registered without the query, which is saved separately so a test can check
        // that it was sent.
        site.routes().Get(prefix + "/plugin/42/", [this](const httplib::Request& req, httplib::Response& res) {
            site.count("page");
            page_query = req.get_param_value("tab");
            res.set_header("Set-Cookie", "session=s1; Path=/; HttpOnly");
            res.set_header("Set-Cookie", "xsrf=x2; Secure");
            res.set_content("<script>headers: {'X-CSRF-TOKEN': 'token-123'}</script>", "text/html");
        });
        // An empty argument selects the normal answer, so this helper cannot be used to serve an
        // empty body.
        if (answer.empty()) answer = R"({"url":"https://cdn.plugins4free.com/files/pkg.zip"})";
        site.routes().Post("/download", [this, answer](const httplib::Request& req, httplib::Response& res) {
            // Stores what was received in the fixture, for the test to examine once the call has
            // returned.
            site.count("post");
            post_body = req.body;
            post_token = req.get_header_value("X-CSRF-TOKEN");
            post_cookie = req.get_header_value("Cookie");
            post_type = req.get_header_value("Content-Type");
            post_accept = req.get_header_value("Accept");
            res.set_content(answer, "application/json");
        });
        // One server plays both the site and its CDN. The linked package and the reviewed one have
        // separate counters, so a test can tell which way was taken although the bytes are equal.
        site.routes().Get("/files/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
            site.count("package");
            res.set_content(package, "application/zip");
        });
        site.routes().Get("/reviewed/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
            site.count("reviewed");
            res.set_content(package, "application/zip");
        });
    }
    Result<StagedPackage> run(std::optional<std::string> expected, std::optional<std::string> reviewed,
                              const DownloadOptions& o) {
        return run_plugins4free_download_core(app_data.path(), source_of(page), expected, reviewed, o);
    }

    std::string prefix, page, page_query, post_body, post_token, post_cookie, post_type, post_accept;
    std::string package = "the package bytes";
    test::TempDir app_data;
    // Both servers are declared after the strings their handlers use. Members are destroyed in
    // reverse order, so the servers go first.
    test::TestServer site;
    test::TestServer mirror{test::TestServer::Kind::Http};
};

TEST_F(Plugins4FreeFlowTest, PageTokenCookiesPostAndPackage) {
    serve_site();
    site.start();
    mirror.start();
    auto staged = run(std::nullopt, std::nullopt, options());
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->source_url, "https://cdn.plugins4free.com/files/pkg.zip");
    EXPECT_EQ(staged->file_name, "pkg.zip");
    EXPECT_EQ(staged->sha256, sha256_hex(package));
    EXPECT_EQ(page_query, "files");
    // The record holds the id as text, but it is sent as a number.
    EXPECT_EQ(post_body, R"({"filename":"My Plugin.zip","plugin_id":42})");
    EXPECT_EQ(post_token, "token-123");
    // Attributes such as Path and Secure are not sent back, only the name and value pairs.
    EXPECT_EQ(post_cookie, "session=s1; xsrf=x2");
    EXPECT_EQ(post_type, "application/json");
    EXPECT_EQ(post_accept, "application/json");
    // The same call again is answered from the cache, without any request.
    auto again = run(std::nullopt, std::nullopt, options(false, false));
    // Both HTTPS hosts now lead to a closed port, so only the cache can give this answer.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *staged);
    EXPECT_EQ(site.requests("page"), 1);
    EXPECT_EQ(site.requests("package"), 1);
}

TEST_F(Plugins4FreeFlowTest, SiteAnswersThatEndTheCall) {
    struct Case {
        std::string answer;
        std::string sentence;
    };
    // In order: a url that is not a string, JSON that is not an object, a link without HTTPS, and
    // text that is no JSON. The last sentence continues with details of the parse error, which is
    // why only the beginning is compared.
    const Case cases[] = {
        {R"({"url":42})", "Plugins4Free did not return a package URL."},
        {R"(["https://cdn.plugins4free.com/files/pkg.zip"])", "Plugins4Free did not return a package URL."},
        {R"({"url":"http://cdn.plugins4free.com/files/pkg.zip"})", "Only HTTPS download URLs are allowed."},
        {"not json", "Plugins4Free returned an unexpected download response: "},
    };
    // All cases use the same page and so the same cache key. Each one still reaches its own
    // server, which requires that failures are not remembered.
    for (const auto& c : cases) {
        test::TestServer server;
        server.routes().Get(prefix + "/plugin/42/", [](const httplib::Request&, httplib::Response& res) {
            // This page sets no cookies, and the flow still has to go on to the POST.
            res.set_content("X-CSRF-TOKEN: \"t\"", "text/html");
        });
        server.routes().Post("/download", [answer = c.answer](const httplib::Request&, httplib::Response& res) {
            res.set_content(answer, "application/json");
        });
        server.start();
        DownloadOptions o = options();
        // Replaces the whole list, since the shared site server is not started in this test.
        o.connect_to = {server.connect_to("plugins4free.com")};
        auto staged = run(std::nullopt, std::nullopt, o);
        ASSERT_FALSE(staged) << c.answer;
        EXPECT_TRUE(staged.error().starts_with(c.sentence)) << staged.error();
    }
}

TEST_F(Plugins4FreeFlowTest, StatusAndTokenFailures) {
    test::TestServer missing, no_token, refused;
    missing.routes().Get(prefix + "/plugin/42/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    no_token.routes().Get(prefix + "/plugin/42/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("X-CSRF-TOKEN: unquoted", "text/html");
    });
    refused.routes().Get(prefix + "/plugin/42/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("X-CSRF-TOKEN: 't'", "text/html");
    });
    refused.routes().Post("/download", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // Each server stops the flow one step later than the one before: at the page, at the token,
    // and at the POST.
    const std::pair<test::TestServer*, std::string> cases[] = {
        {&missing, "Plugins4Free returned HTTP 404 Not Found."},
        {&no_token, "Plugins4Free did not provide a download authorization token."},
        {&refused, "Plugins4Free download request returned HTTP 500 Internal Server Error."},
    };
    for (const auto& [server, sentence] : cases) {
        server->start();
        DownloadOptions o = options();
        o.connect_to = {server->connect_to("plugins4free.com")};
        // A digest alone does not open the fallback. Without a reviewed URL, the site's own error
        // is returned.
        auto staged = run(std::string(64, 'a'), std::nullopt, o);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), sentence);
    }
}

// No server is started and both hosts lead to a closed port. An attempted request would show up as
// a connection error in place of the sentences expected here.
TEST_F(Plugins4FreeFlowTest, ArgumentsAreCheckedBeforeAnyRequest) {
    auto unsupported = run_plugins4free_download_core(app_data.path(), {"other", page, "1", "a.zip"}, std::nullopt,
                                                      std::nullopt, options(false, false));
    EXPECT_EQ(unsupported.error(), "Unsupported reviewed download source.");
    auto foreign = run_plugins4free_download_core(app_data.path(), source_of("https://example.com/p"), std::nullopt,
                                                  std::nullopt, options(false, false));
    EXPECT_EQ(foreign.error(), "Plugins4Free download actions must come from plugins4free.com.");
}

TEST_F(Plugins4FreeFlowTest, UnreachableSiteFallsBackToTheReviewedUrl) {
    serve_site();
    site.start();
    mirror.start();
    const std::string reviewed = "https://cdn.plugins4free.com/reviewed/pkg.zip";
    std::string digest = sha256_hex(package);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // No fallback: the connection sentence itself.
    auto alone = run(digest, std::nullopt, options(false, true));
    // The digest is given but no reviewed URL, so there is nothing to fall back to.
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), kSourceConnection);

    auto staged = run(upper, reviewed, options(false, true));
    ASSERT_TRUE(staged) << staged.error();
    // The record names the reviewed URL as its source, because the site never took part.
    EXPECT_EQ(staged->source_url, reviewed);
    EXPECT_EQ(site.requests("reviewed"), 1);
    // Stored under the call's key.
    ASSERT_TRUE(run(digest, reviewed, options(false, false)));
    // The repeat wrote the digest in lower case and the first call in upper case. They share one
    // entry because the key lowers it.
    EXPECT_EQ(site.requests("reviewed"), 1);
}

TEST_F(Plugins4FreeFlowTest, ThirdRungIsPlainHttpWithoutRedirects) {
    mirror.routes().Get("/reviewed/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
        mirror.count("plain");
        res.set_content(package, "application/zip");
    });
    mirror.routes().Get("/moved/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
        mirror.count("moved");
        // The target would be a permitted HTTPS address, so the refusal below is due to redirects
        // not being followed on this rung at all.
        res.set_redirect("https://cdn.plugins4free.com/reviewed/pkg.zip", 301);
    });
    site.start();
    mirror.start();
    std::string digest = sha256_hex(package);
    auto staged = run(digest, "https://cdn.plugins4free.com/reviewed/pkg.zip", options(false, false));
    ASSERT_TRUE(staged) << staged.error();
    // The reviewed address with only its scheme changed; the HTTPS form was tried first and failed
    // to connect.
    EXPECT_EQ(staged->source_url, "http://cdn.plugins4free.com/reviewed/pkg.zip");
    EXPECT_EQ(staged->sha256, digest);

    auto moved = run(digest, "https://cdn.plugins4free.com/moved/pkg.zip", options(false, false));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Download returned HTTP 301 Moved Permanently.");
    // The mirror was asked once, and its status ended the call.
    EXPECT_EQ(mirror.requests("moved"), 1);
}

TEST_F(Plugins4FreeFlowTest, OtherFirstRungFailuresTakeNoFallback) {
    serve_site(R"({"url":"https://cdn.plugins4free.com/files/pkg.zip"})");
    site.start();
    mirror.start();
    // The site's package does not match the pin: the mismatch is final.
    auto staged = run(std::string(64, 'b'), "https://cdn.plugins4free.com/reviewed/pkg.zip", options());
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().starts_with("SHA-256 mismatch. Expected ")) << staged.error();
    // The site was reachable and the reviewed URL and digest met the fallback's conditions, so
    // zero requests prove that only a failure to reach the site opens it, not wrong content.
    EXPECT_EQ(site.requests("reviewed"), 0);
}

}  // namespace
}  // namespace kb::download
