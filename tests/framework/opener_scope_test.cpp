/*
 * Checks url_in_scope, which tells whether a URL matches at least one pattern of a scope list. A
 * star in a pattern stands for a run of characters, and the rest is compared literally, case
 * included. One test runs a table of URLs against a list of scheme patterns, the other pins down
 * how stars behave between fixed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/opener.hpp"

namespace kb::framework {
namespace {

TEST(OpenerScope, OnlyTheConfiguredSchemesOpen) {
    const std::vector<std::string> scope{"mailto:*", "tel:*", "http://*", "https://*"};
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://example.com/developer", true},
        {"http://example.com", true},
        {"https://", true},
        {"mailto:help@example.com", true},
        {"tel:+4930123", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/x", false},
        {"HTTPS://example.com", false},  // the scope patterns are exact text
        {"kestrelbloom://plugin/x", false},
        {" https://example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_in_scope(c.url, scope), c.opens) << c.url;
}

TEST(OpenerScope, StarsMatchAnyRunIncludingNone) {
    const std::vector<std::string> scope{"https://*.example.com/*/docs"};
    EXPECT_TRUE(url_in_scope("https://www.example.com/a/docs", scope));
    // Both stars match empty text here, so the fixed parts stand side by side.
    EXPECT_TRUE(url_in_scope("https://.example.com//docs", scope));
    EXPECT_TRUE(url_in_scope("https://a.b.example.com/x/y/docs", scope));
    // A pattern has to cover the whole URL: text left over after the closing /docs is a mismatch.
    EXPECT_FALSE(url_in_scope("https://www.example.com/a/docs/more", scope));
    // The dot after the first star is literal, and this host has none in front of "example".
    EXPECT_FALSE(url_in_scope("https://example.com/a/docs", scope));
    EXPECT_FALSE(url_in_scope("https://www.example.com/a/docs", {}));
}

}  // namespace
}  // namespace kb::framework
