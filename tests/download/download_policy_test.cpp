#include <gtest/gtest.h>

#include "download/download_policy.hpp"
#include "download/url.hpp"

namespace kb::download {
namespace {

struct UrlCase {
    const char* input;
    const char* result;  // the serialisation, or the sentence
};

TEST(CheckDownloadUrl, AcceptsAndNormalises) {
    const UrlCase cases[] = {
        {"  HTTPS://Packages.Example.COM/a/b.zip  ", "https://packages.example.com/a/b.zip"},
        {"https://example.com", "https://example.com/"},
        {"https://ex\tam\nple.com/p", "https://example.com/p"},
        {"https://example.com:443/x", "https://example.com/x"},
        {"https://example.com:0443/x", "https://example.com/x"},
        {"https://example.com/a/./b/../c/My Plugin (x64).zip", "https://example.com/a/c/My%20Plugin%20(x64).zip"},
        {"https://user:pass@example.com:8443/p?q=1#frag", "https://user:pass@example.com:8443/p?q=1#frag"},
        {"https://127.0.0.2/p", "https://127.0.0.2/p"},
        {"https://192.168.1.5/p", "https://192.168.1.5/p"},
        {"https://localhost./p", "https://localhost./p"},
        {"https://0x7f.2/", "https://127.0.0.2/"},
        {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        {"https:example.com/x", "https://example.com/x"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"https://ex%41mple.com/", "https://example.com/"},
        {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
        {"https://example.com/?a b#c d", "https://example.com/?a%20b#c%20d"},
        {"https://example.com/\xC3\xA9", "https://example.com/%C3%A9"},
    };
    for (const auto& c : cases) {
        auto checked = check_download_url(c.input);
        ASSERT_TRUE(checked) << c.input << ": " << checked.error();
        EXPECT_EQ(checked->href(), c.result) << c.input;
    }
}

TEST(CheckDownloadUrl, Refusals) {
    const UrlCase cases[] = {
        {"http://example.com/a.zip", "Only HTTPS download URLs are allowed."},
        {"ftp://example.com/a.zip", "Only HTTPS download URLs are allowed."},
        {"file:///tmp/a.zip", "Only HTTPS download URLs are allowed."},
        {"mailto:someone@example.com", "Only HTTPS download URLs are allowed."},
        {"package.zip", "Invalid download URL: relative URL without a base"},
        {"", "Invalid download URL: relative URL without a base"},
        {"https://", "Invalid download URL: empty host"},
        {"https://user@/x", "Invalid download URL: empty host"},
        {"https://:443/x", "Invalid download URL: empty host"},
        {"https://exa mple.com/", "Invalid download URL: invalid domain character"},
        {"https://exa<mple.com/", "Invalid download URL: invalid domain character"},
        {"https://example.com:99999/", "Invalid download URL: invalid port number"},
        {"https://example.com:12a/", "Invalid download URL: invalid port number"},
        {"https://1.2.3.256/", "Invalid download URL: invalid IPv4 address"},
        {"https://1.2.3.4.5/", "Invalid download URL: invalid IPv4 address"},
        {"https://[::1/", "Invalid download URL: invalid IPv6 address"},
        {"https://[1:2:3]/", "Invalid download URL: invalid IPv6 address"},
        {"https://xn--a.example/", "Invalid download URL: invalid international domain name"},
        {"https://LOCALHOST/a", "Local download hosts are not allowed."},
        {"https://127.1/a", "Local download hosts are not allowed."},
        {"https://0.0.0.0/a", "Local download hosts are not allowed."},
        {"https://[::1]/a", "Local download hosts are not allowed."},
        {"https://[0:0:0:0:0:0:0:1]/a", "Local download hosts are not allowed."},
        {"https://localhost:8443/a", "Local download hosts are not allowed."},
    };
    for (const auto& c : cases) {
        auto checked = check_download_url(c.input);
        ASSERT_FALSE(checked) << c.input << " passed as " << checked->href();
        EXPECT_EQ(checked.error(), c.result) << c.input;
    }
}

TEST(CheckDownloadUrl, SchemeOnlyWithoutHostAfterParsing) {
    // A non-special scheme may have no host; it is refused for its scheme first.
    auto checked = check_download_url("foo:bar");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "Only HTTPS download URLs are allowed.");
}

TEST(UrlParse, ResolvesRedirectLocations) {
    auto base = url::parse("https://a.example/dir/file.zip?x=1");
    ASSERT_TRUE(base);
    const UrlCase cases[] = {
        {"other.zip", "https://a.example/dir/other.zip"},
        {"../up.zip", "https://a.example/up.zip"},
        {"/root.zip", "https://a.example/root.zip"},
        {"//b.example/p", "https://b.example/p"},
        {"?y=2", "https://a.example/dir/file.zip?y=2"},
        {"#f", "https://a.example/dir/file.zip?x=1#f"},
        {"http://c.example/", "http://c.example/"},
        {"https:next.zip", "https://a.example/dir/next.zip"},
    };
    for (const auto& c : cases) {
        auto resolved = url::parse(c.input, &*base);
        ASSERT_TRUE(resolved) << c.input;
        EXPECT_EQ(resolved->href(), c.result) << c.input;
    }
}

TEST(UrlParse, SetSchemeAndPath) {
    auto parsed = url::parse("https://cdn.plugins4free.com/files/a.zip");
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(url::set_scheme(*parsed, "http"));
    EXPECT_EQ(parsed->href(), "http://cdn.plugins4free.com/files/a.zip");
    auto page = url::parse("https://plugins4free.com:8443/plugin/1/?tab=x#top");
    url::set_path(*page, "/download");
    page->query.reset();
    EXPECT_EQ(page->href(), "https://plugins4free.com:8443/download#top");
}

TEST(CheckDownloadRedirect, CountsTheFirstRequest) {
    auto next = url::parse("https://b.example/next");
    std::vector<std::string> four{"1", "2", "3", "4"};
    std::vector<std::string> five{"1", "2", "3", "4", "5"};
    EXPECT_EQ(check_download_redirect({four, *next}).value(), RedirectDecision::Follow);
    auto refused = check_download_redirect({five, *next});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too many redirects");
    for (const char* target : {"http://b.example/next", "https://localhost/next", "https://[::1]/x"}) {
        auto parsed = url::parse(target);
        EXPECT_EQ(check_download_redirect({four, *parsed}).value(), RedirectDecision::Stop) << target;
    }
}

TEST(DescribeErrors, PhaseAndCauseDecideTheSentence) {
    using C = ClientErrorClass;
    EXPECT_EQ(describe_send_error({C::Request, true, true, ""}), kSourceTimeout);
    EXPECT_EQ(describe_send_error({C::Request, false, true, ""}), kSourceConnection);
    EXPECT_EQ(describe_send_error({C::Request, false, false, ""}), "Download failed: error sending request");
    EXPECT_EQ(describe_send_error({C::Redirect, false, false, ""}), "Download failed: error following redirect");
    EXPECT_EQ(describe_send_error({C::Builder, false, false, ""}), "Download failed: builder error");
    EXPECT_EQ(describe_send_error({C::Upgrade, false, false, ""}), "Download failed: error upgrading connection");
    EXPECT_EQ(describe_stream_error({C::Body, false, false, ""}), kSourceInterrupted);
    EXPECT_EQ(describe_stream_error({C::Decode, false, false, ""}), kSourceInterrupted);
    EXPECT_EQ(describe_stream_error({C::Request, true, false, ""}), kSourceInterrupted);
    EXPECT_EQ(describe_stream_error({C::Request, false, true, ""}), kSourceConnection);
    EXPECT_EQ(describe_send_error({C::Body, false, false, ""}), "Download failed: request or response body error");
    EXPECT_EQ(describe_send_error({C::Decode, false, false, ""}), "Download failed: error decoding response body");
}

}  // namespace
}  // namespace kb::download
