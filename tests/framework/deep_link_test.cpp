/*
 * Checks how DeepLink recognises links, keeps the current one, tells listeners about it and
 * registers its scheme. Links arrive by two routes: start arguments only set the current link,
 * while a command line handed over later also calls the listeners. Registration is checked by
 * reading the written registry values back and by asking a second DeepLink with another executable
 * path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/deep_link.hpp"
#include "platform/registry.hpp"
#include "support/temp_dir.hpp"

namespace kb::framework {
namespace {

DeepLink make_deep_link(std::string executable = "/opt/kestrelbloom/kestrelbloom") {
    return DeepLink({"kestrelbloom"}, std::move(executable));
}

TEST(DeepLink, OnlyLinksOfTheConfiguredSchemeAreLinks) {
    DeepLink deep_link = make_deep_link();
    // The scheme matches in any letter case and comes back in lower case, surrounding white space
    // is dropped, and a space inside becomes %20. The slashes are optional but the colon is not:
    // "kestrelbloom:plugin/x" is a link, "kestrelbloom" alone is none.
    const struct {
        const char* text;
        std::optional<std::string> link;
    } cases[] = {
        {"kestrelbloom://plugin/vintage-delay?action=install", "kestrelbloom://plugin/vintage-delay?action=install"},
        {"KestrelBloom://plugin/x", "kestrelbloom://plugin/x"},
        {"  kestrelbloom://setup/x\n", "kestrelbloom://setup/x"},
        {"kestrelbloom:plugin/x", "kestrelbloom:plugin/x"},
        {"kestrelbloom://plugin/a b", "kestrelbloom://plugin/a%20b"},
        {"https://kestrelbloom.example/plugin/x", std::nullopt},
        {"--installer-filename", std::nullopt},
        {"kestrelbloom", std::nullopt},
        {"C:\\Downloads\\setup.exe", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(deep_link.parse_link(c.text), c.link) << c.text;
}

TEST(DeepLink, AHandedCommandLineMakesItsLinkCurrentAndTellsTheListeners) {
    DeepLink deep_link = make_deep_link();
    std::vector<std::vector<std::string>> heard;
    deep_link.on_open_url([&](const std::vector<std::string>& urls) { heard.push_back(urls); });

    const std::vector<std::string> not_a_link{"kestrelbloom", "--installer-filename"};
    // Arguments without a link must leave the current link unset and the listeners uncalled.
    deep_link.handle_cli_arguments(not_a_link);
    EXPECT_FALSE(deep_link.current().has_value());
    EXPECT_TRUE(heard.empty());

    const std::vector<std::string> first{"kestrelbloom", "kestrelbloom://plugin/a"};
    const std::vector<std::string> second{"kestrelbloom", "kestrelbloom://plugin/b"};
    deep_link.handle_cli_arguments(first);
    deep_link.handle_cli_arguments(second);
    // One call for each command line that held a link. The later link replaces the earlier one
    // instead of joining it, both in what is heard and in current().
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1], std::vector<std::string>{"kestrelbloom://plugin/b"});
    EXPECT_EQ(deep_link.current(), std::vector<std::string>{"kestrelbloom://plugin/b"});
}

TEST(DeepLink, AFirstStartLinkBecomesCurrentWithoutANotification) {
    DeepLink deep_link = make_deep_link();
    int heard = 0;
    deep_link.on_open_url([&](const std::vector<std::string>&) { ++heard; });
    const std::vector<std::string> arguments{"/opt/kestrelbloom/kestrelbloom", "kestrelbloom://setup/my-mix-rack"};
    // The listener is already registered here, so a count of zero shows that this route does not
    // notify at all.
    deep_link.take_start_arguments(arguments);
    EXPECT_EQ(deep_link.current(), std::vector<std::string>{"kestrelbloom://setup/my-mix-rack"});
    EXPECT_EQ(heard, 0);
}

TEST(DeepLink, RegistrationWritesTheFourValuesAndCountsOnlyForThisExecutable) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    DeepLink here = make_deep_link("/opt/kestrelbloom/kestrelbloom");
    EXPECT_EQ(here.is_registered("kestrelbloom"), false);

    ASSERT_TRUE(here.register_all());
    EXPECT_EQ(here.is_registered("kestrelbloom"), true);

    // A failed read and a missing value both become "<absent>", which none of the comparisons
    // below expects, so either one fails its check.
    auto text = [](const char* key, const char* name) {
        auto value = registry::get_value(key, name);
        return value && *value ? (*value)->string : std::string("<absent>");
    };
    EXPECT_EQ(text("Software\\Classes\\kestrelbloom", ""), "URL:kestrelbloom protocol");
    EXPECT_EQ(text("Software\\Classes\\kestrelbloom", "URL Protocol"), "");
    EXPECT_EQ(text("Software\\Classes\\kestrelbloom\\DefaultIcon", ""), "/opt/kestrelbloom/kestrelbloom,0");
    // Windows puts the link in place of %1. The quotes keep the program path and the link one
    // argument each, even when they contain spaces.
    EXPECT_EQ(text("Software\\Classes\\kestrelbloom\\shell\\open\\command", ""), "\"/opt/kestrelbloom/kestrelbloom\" \"%1\"");

    // The scheme is still registered, but for the first path. An answer based only on the key's
    // existence would wrongly be true here.
    DeepLink moved = make_deep_link("/srv/elsewhere/kestrelbloom");
    EXPECT_EQ(moved.is_registered("kestrelbloom"), false);
}

}  // namespace
}  // namespace kb::framework
