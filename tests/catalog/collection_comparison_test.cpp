#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/collection_comparison.hpp"

namespace kb::catalog {
namespace {

constexpr const char* kInstalled = "A recognized copy is already in your private inventory.";
constexpr const char* kUnavailable = "The catalog entry or reviewed source is currently unavailable.";
constexpr const char* kIncompatible = "No reviewed x64 Windows version is listed for this plugin.";
constexpr const char* kNeedsFolder = "Choose a destination folder for one of this plugin's formats before installing.";
constexpr const char* kAutomatic = "A reviewed automatic package can be planned.";
constexpr const char* kGuided = "This plugin uses a guided or official-source installation.";

CollectionPluginInput input(std::string id, std::vector<std::string> formats = {"VST3"},
                            std::vector<std::string> architectures = {"x64"}, std::string visibility = "public",
                            std::string support = "automatic") {
    return {std::move(id), std::move(formats), std::move(architectures), std::move(visibility), std::move(support)};
}

DestinationProfile profile(std::string format, bool enabled) {
    return DestinationProfile{"id-" + format, "Folder", std::move(format), "C:\\Plugins", enabled, false};
}

struct Case {
    const char* name;
    std::vector<std::string> installed;
    CollectionPluginInput plugin;
    std::vector<DestinationProfile> profiles;
    const char* status;
    const char* reason;
};

TEST(CollectionComparison, Table) {
    const std::vector<DestinationProfile> vst3 = {profile("Vst3", true)};
    const Case cases[] = {
        {"installed in other letter case", {"ABC"}, input("abc"), vst3, "installed", kInstalled},
        {"trailing space does not match", {"abc "}, input("abc"), vst3, "missing", kAutomatic},
        {"installed beats unavailable, incompatible and no folder", {"abc"},
         input("abc", {"CLAP"}, {"x86"}, "unavailable"), {}, "installed", kInstalled},
        {"missing visibility", {}, input("p", {"VST3"}, {"x64"}, "missing"), vst3, "unavailable", kUnavailable},
        {"unavailable visibility", {}, input("p", {"VST3"}, {"x64"}, "unavailable"), vst3, "unavailable", kUnavailable},
        {"capitalised Unavailable is not", {}, input("p", {"VST3"}, {"x64"}, "Unavailable"), vst3, "missing", kAutomatic},
        {"X64 passes", {}, input("p", {"VST3"}, {"X64"}), vst3, "missing", kAutomatic},
        {"x86 and Unknown passes", {}, input("p", {"VST3"}, {"x86", "Unknown"}), vst3, "missing", kAutomatic},
        {"only x86", {}, input("p", {"VST3"}, {"x86"}), vst3, "incompatible", kIncompatible},
        {"only arm64", {}, input("p", {"VST3"}, {"arm64"}), vst3, "incompatible", kIncompatible},
        {"no architectures passes", {}, input("p", {"VST3"}, {}), vst3, "missing", kAutomatic},
        {"no formats and no profiles", {}, input("p", {}, {}), {}, "missing", kAutomatic},
        {"only a disabled Vst3 profile", {}, input("p"), {profile("Vst3", false)}, "needs-folder", kNeedsFolder},
        {"only an enabled Vst2 profile", {}, input("p"), {profile("Vst2", true)}, "needs-folder", kNeedsFolder},
        {"enabled lower-case vst3 profile", {}, input("p"), {profile("vst3", true)}, "missing", kAutomatic},
        {"CLAP matches Clap", {}, input("p", {"VST3", "CLAP"}), {profile("Clap", true)}, "missing", kAutomatic},
        {"Custom profile never serves a format", {}, input("p"), {profile("Custom", true)}, "needs-folder", kNeedsFolder},
        {"capitalised Automatic is guided", {}, input("p", {"VST3"}, {"x64"}, "public", "Automatic"), vst3, "missing", kGuided},
        {"link-only is guided", {}, input("p", {"VST3"}, {"x64"}, "public", "link-only"), vst3, "missing", kGuided},
    };
    for (const auto& c : cases) {
        auto result = compare_collection_core(c.installed, {c.plugin}, c.profiles);
        ASSERT_EQ(result.size(), 1u) << c.name;
        EXPECT_EQ(result[0].plugin_id, c.plugin.plugin_id) << c.name;
        EXPECT_EQ(result[0].status, c.status) << c.name;
        EXPECT_EQ(result[0].reason, c.reason) << c.name;
    }
}

TEST(CollectionComparison, OneResultPerInputInOrderEvenForRepeatedIds) {
    auto result = compare_collection_core({"b"}, {input("a"), input("B"), input("a")}, {profile("Vst3", true)});
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].plugin_id, "a");
    EXPECT_EQ(result[1].plugin_id, "B");
    EXPECT_EQ(result[1].status, "installed");
    EXPECT_EQ(result[2].plugin_id, "a");
    EXPECT_EQ(result[2].status, "missing");
}

}  // namespace
}  // namespace kb::catalog
