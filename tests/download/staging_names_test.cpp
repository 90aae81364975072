/*
 * Checks how a download gets its file name and status text, how a direct download is keyed, and
 * when a finished download may be reused from the cache. The name and key tests compare plain
 * strings. The cache tests stage real files in a temporary folder, remember them under a key, and
 * look them up at chosen times. A lookup that finds an entry stale, changed on disk or of another
 * digest also removes it, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "download/download_client.hpp"
#include "download/recent_downloads.hpp"
#include "download/staging_download.hpp"
#include "support/temp_dir.hpp"

namespace kb::download {
namespace {

std::string name_of(const char* text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return download_file_name(*parsed);
}

// The percent sign is replaced, not decoded: "%20" becomes "_20". The query plays no part in the
// name, and "package.bin" stands in only when the path has no non-empty segment.
TEST(DownloadFileName, FromTheLastNonEmptySegment) {
    EXPECT_EQ(name_of("https://e.example/files/plugin.zip"), "plugin.zip");
    EXPECT_EQ(name_of("https://e.example/files/plugin.zip/"), "plugin.zip");
    EXPECT_EQ(name_of("https://e.example/"), "package.bin");
    EXPECT_EQ(name_of("https://e.example/My%20Plugin%20(x64).zip"), "My_20Plugin_20_x64_.zip");
    EXPECT_EQ(name_of("https://e.example/get/download?id=7&x=y"), "download");
    EXPECT_EQ(name_of("https://e.example/(())"), "____");
    EXPECT_EQ(name_of("https://e.example/%21%21"), "_21_21");
}

TEST(SanitizeFileName, KeepsTheSetAndCountsCharacters) {
    EXPECT_EQ(sanitize_file_name("a-Z_9. x"), "a-Z_9. x");
    // One underscore per character, not per byte: the two-byte é gives one, and the slash,
    // backslash and colon give three more.
    EXPECT_EQ(sanitize_file_name("caf\xC3\xA9/\\:"), "caf____");
    EXPECT_EQ(sanitize_file_name("\xF0\x9F\x8E\xB5"), "_");
    EXPECT_EQ(sanitize_file_name(""), "");
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(206), "206 Partial Content");
    EXPECT_EQ(status_text(302), "302 Found");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// The URL keeps its case because paths can differ by case alone, while hex digests do not. A blank
// digest gives the same key as none.
TEST(DirectDownloadKey, TrimsAndLowersTheDigestOnly) {
    EXPECT_EQ(direct_download_key(" https://e.example/A ", std::string(" ABC\t")), "direct|https://e.example/A|abc");
    EXPECT_EQ(direct_download_key("https://e.example/a", std::nullopt), "direct|https://e.example/a|");
    EXPECT_EQ(direct_download_key("https://e.example/a", std::string("   ")), direct_download_key("https://e.example/a", std::nullopt));
    // The literal is split because a hex escape would otherwise swallow the "ab" as further hex
    // digits. The no-break and ideographic spaces are trimmed too.
    EXPECT_EQ(direct_download_key("https://e.example/a", std::string("\xC2\xA0" "ab\xE3\x80\x80")), "direct|https://e.example/a|ab");
}

class RecentDownloadCacheTest : public ::testing::Test {
protected:
    // The recorded size matches the bytes written, but the digest is a filler, so a hit shows that
    // the lookup does not hash the file.
    StagedPackage staged(const std::string& name, std::string_view bytes) {
        auto path = dir / name;
        test::write_file(path, bytes);
        return StagedPackage{"https://e.example/" + name, path.string(), name, bytes.size(), std::string(64, 'a')};
    }
    test::TempDir dir;
    RecentDownloadCache cache;
    // Times are passed in as offsets from this point, so expiry is tested without sleeping.
    CacheClock::time_point t0 = CacheClock::now();
};

TEST_F(RecentDownloadCacheTest, FreshForNineHundredSecondsInclusive) {
    auto package = staged("a.zip", "abc");
    cache.remember("k", package, t0);
    EXPECT_EQ(cache.find("k", std::nullopt, t0 + std::chrono::seconds(899)), package);
    EXPECT_EQ(cache.find("k", std::nullopt, t0 + std::chrono::seconds(900)), package);
    EXPECT_FALSE(cache.find("k", std::nullopt, t0 + std::chrono::seconds(900) + std::chrono::nanoseconds(1)));
    EXPECT_EQ(cache.size(), 0u);  // the stale entry was removed by the lookup
}

// Age counts from remember: had the hit at 899 s renewed the entry, it would still be found at 901
// s.
TEST_F(RecentDownloadCacheTest, AHitDoesNotRefreshTheEntry) {
    auto package = staged("a.zip", "abc");
    cache.remember("k", package, t0);
    EXPECT_TRUE(cache.find("k", std::nullopt, t0 + std::chrono::seconds(899)));
    EXPECT_FALSE(cache.find("k", std::nullopt, t0 + std::chrono::seconds(901)));
}

TEST_F(RecentDownloadCacheTest, FileMustKeepItsLength) {
    auto package = staged("a.zip", "abc");
    cache.remember("k", package, t0);
    test::write_file(dir / "a.zip", "xyz");  // other bytes, same length: still a hit
    EXPECT_TRUE(cache.find("k", std::nullopt, t0));
    test::write_file(dir / "a.zip", "abcd");
    EXPECT_FALSE(cache.find("k", std::nullopt, t0));
    EXPECT_EQ(cache.size(), 0u);

    auto other = staged("b.zip", "abc");
    cache.remember("k2", other, t0);
    std::filesystem::remove(dir / "b.zip");
    EXPECT_FALSE(cache.find("k2", std::nullopt, t0));

    std::filesystem::create_directory(dir / "c.zip");
    cache.remember("k3", StagedPackage{"u", (dir / "c.zip").string(), "c.zip", 0, std::string(64, 'a')}, t0);
    EXPECT_FALSE(cache.find("k3", std::nullopt, t0));
}

TEST_F(RecentDownloadCacheTest, ExpectedDigestComparedWithoutCase) {
    auto package = staged("a.zip", "abc");
    cache.remember("k", package, t0);
    EXPECT_TRUE(cache.find("k", std::string("  " + std::string(64, 'A') + " "), t0));
    EXPECT_FALSE(cache.find("k", std::string(64, 'b'), t0));
    EXPECT_FALSE(cache.find("k", std::nullopt, t0));  // the mismatch removed it
}

// Checked through size() because a find would itself remove a stale entry and hide whether
// remember did.
TEST_F(RecentDownloadCacheTest, RememberEvictsEveryStaleEntry) {
    auto package = staged("a.zip", "abc");
    cache.remember("old1", package, t0);
    cache.remember("old2", package, t0 + std::chrono::seconds(10));
    cache.remember("new", package, t0 + std::chrono::seconds(905));
    EXPECT_EQ(cache.size(), 2u);  // old1 is 905 s old, old2 895 s
    // old2 is now 901 s old and goes, and "new" replaces its own entry, leaving one.
    cache.remember("new", package, t0 + std::chrono::seconds(911));
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace kb::download
