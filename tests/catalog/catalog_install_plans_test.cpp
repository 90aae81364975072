#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_install_plans.hpp"

namespace kb::catalog {
namespace {

constexpr const char* kReasonA = "Validated package type can be copied after user confirmation.";
constexpr const char* kReasonB = "This listing requires a guided developer installer or manual download.";

using enum PluginFormat;

CatalogPlugin listing(std::string id, std::vector<PluginFormat> formats, std::optional<std::string> support) {
    CatalogPlugin p;
    p.id = std::move(id);
    p.name = "Name of " + p.id;
    p.formats = std::move(formats);
    p.install_support = std::move(support);
    return p;
}

struct Row {
    PluginFormat format;
    const char* action;
    const char* key;
    const char* reason;
};

void expect_rows(const std::vector<PlannedInstallation>& plans, const std::vector<Row>& rows, const char* name) {
    ASSERT_EQ(plans.size(), rows.size()) << name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(plans[i].format, rows[i].format) << name << " #" << i;
        EXPECT_EQ(plans[i].action, rows[i].action) << name << " #" << i;
        EXPECT_EQ(plans[i].destination_key, rows[i].key) << name << " #" << i;
        EXPECT_EQ(plans[i].reason, rows[i].reason) << name << " #" << i;
        EXPECT_TRUE(plans[i].requires_confirmation) << name << " #" << i;
    }
}

TEST(CatalogInstallPlans, ActionsKeysAndReasonsByFormatAndSupport) {
    struct Case {
        const char* name;
        std::optional<std::string> support;
        std::vector<PluginFormat> formats;
        std::vector<Row> rows;
    } cases[] = {
        {"automatic", "automatic", {Vst3, Clap},
         {{Vst3, "automatic-copy", "global.vst3", kReasonA}, {Clap, "automatic-copy", "user.clap", kReasonA}}},
        {"automatic Vst2", "automatic", {Vst2}, {{Vst2, "automatic-copy", "user.vst2", kReasonA}}},
        {"capital A", "Automatic", {Vst3, Clap},
         {{Vst3, "guided", "global.vst3", kReasonB}, {Clap, "guided", "user.clap", kReasonB}}},
        {"guided", "guided", {Vst2}, {{Vst2, "guided", "user.vst2", kReasonB}}},
        {"absent", std::nullopt, {Vst3}, {{Vst3, "guided", "global.vst3", kReasonB}}},
        {"unknown format, automatic", "automatic", {Unknown}, {{Unknown, "manual-review", "unknown", kReasonB}}},
        {"unknown format, guided", "guided", {Unknown}, {{Unknown, "guided", "unknown", kReasonB}}},
        {"format listed twice", "automatic", {Vst3, Vst3},
         {{Vst3, "automatic-copy", "global.vst3", kReasonA}, {Vst3, "automatic-copy", "global.vst3", kReasonA}}},
    };
    for (const auto& c : cases) {
        auto plans = plan_catalog_installations({"p"}, {listing("p", c.formats, c.support)});
        expect_rows(plans, c.rows, c.name);
        for (const auto& plan : plans) {
            EXPECT_EQ(plan.plugin_id, "p");
            EXPECT_EQ(plan.plugin_name, "Name of p");
        }
    }
}

TEST(CatalogInstallPlans, IdsPickTheFirstExactListingInRequestOrder) {
    auto first = listing("a", {Vst2}, "automatic");
    auto later = listing("a", {Clap}, "automatic");
    auto other = listing("b", {Vst3}, "guided");
    EXPECT_TRUE(plan_catalog_installations({}, {first}).empty());
    EXPECT_TRUE(plan_catalog_installations({"A", "c"}, {first, other}).empty());
    auto plans = plan_catalog_installations({"b", "a", "a"}, {first, later, other});
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans[0].plugin_id, "b");
    EXPECT_EQ(plans[1].format, Vst2);
    EXPECT_EQ(plans[2].format, Vst2);
}

TEST(CatalogInstallPlans, SourceUrlPrefersDownloadUrlEvenWhenEmpty) {
    auto both = listing("p", {Vst3}, "automatic");
    both.download_url = "https://example.org/p.zip";
    both.official_source_url = "https://example.org/p";
    auto official = listing("q", {Vst3}, "automatic");
    official.official_source_url = "https://example.org/q";
    auto empty_download = listing("r", {Vst3}, "automatic");
    empty_download.download_url = "";
    empty_download.official_source_url = "https://example.org/r";
    auto neither = listing("s", {Vst3}, "automatic");
    auto plans = plan_catalog_installations({"p", "q", "r", "s"}, {both, official, empty_download, neither});
    ASSERT_EQ(plans.size(), 4u);
    EXPECT_EQ(plans[0].source_url, "https://example.org/p.zip");
    EXPECT_EQ(plans[1].source_url, "https://example.org/q");
    EXPECT_EQ(plans[2].source_url, "");
    EXPECT_EQ(plans[3].source_url, std::nullopt);
}

}  // namespace
}  // namespace kb::catalog
