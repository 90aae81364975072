#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_matching.hpp"

namespace kb::catalog {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kUpperA(64, 'A');

PluginEntry entry(std::string name, PluginFormat format, std::string sha256,
                  std::optional<std::string> module = std::nullopt, Architecture arch = Architecture::X64) {
    PluginEntry e;
    e.path = "C:\\Plugins\\" + name;
    e.display_name = std::move(name);
    e.format = format;
    e.architecture = arch;
    e.sha256 = std::move(sha256);
    e.module_sha256 = std::move(module);
    e.status = "recognized";
    return e;
}

CatalogPlugin plugin(std::string id, std::string name, std::vector<PluginFormat> formats,
                     std::vector<std::string> fingerprints = {}, std::vector<CatalogRelease> releases = {},
                     std::vector<std::string> aliases = {}) {
    CatalogPlugin p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.formats = std::move(formats);
    p.fingerprints = std::move(fingerprints);
    p.releases = std::move(releases);
    p.aliases = std::move(aliases);
    return p;
}

CatalogRelease release(std::string id, std::string version, std::vector<ReleaseFingerprint> fingerprints) {
    return CatalogRelease{std::move(id), std::move(version), std::move(fingerprints)};
}

ReleaseFingerprint fp(std::string sha, PluginFormat format, std::optional<Architecture> arch = std::nullopt) {
    return ReleaseFingerprint{std::move(sha), format, arch};
}

using enum PluginFormat;

TEST(NameKey, KeepsAsciiLettersAndDigitsLowerCased) {
    struct Case {
        const char* text;
        const char* kept;
        const char* key;
    } cases[] = {
        {"Old Effect", "OldEffect", "oldeffect"},
        {"OldEffect", "OldEffect", "oldeffect"},
        {"My-Synth 2 (x64)", "MySynth2x64", "mysynth2x64"},
        {"Ünïcode Plug", "ncodePlug", "ncodeplug"},
        {"—…", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keep_ascii_alphanumerics(c.text), c.kept) << c.text;
        EXPECT_EQ(normalize_plugin_name(c.text), c.key) << c.text;
    }
    EXPECT_TRUE(plugin_names_match("Old Effect", "OLD-EFFECT"));
    EXPECT_FALSE(plugin_names_match("Old Effect", "Old Effects"));
    EXPECT_FALSE(plugin_names_match("—", "…"));
    EXPECT_FALSE(plugin_names_match("", ""));
}

struct MatchCase {
    const char* name;
    std::vector<PluginEntry> entries;
    std::vector<CatalogPlugin> catalog;
    // Per entry: status, catalog id (empty: none), method (empty: none), release id, version.
    std::vector<std::vector<std::string>> expected;
};

std::vector<std::string> summary(const PluginEntry& e) {
    return {e.status, e.catalog_id.value_or(""), e.match_method.value_or(""), e.release_id.value_or(""),
            e.installed_version.value_or("")};
}

TEST(CatalogMatching, Table) {
    const MatchCase cases[] = {
        {"digest listed by two ids is unknown even with an exact name",
         {entry("Alpha", Vst2, kA)},
         {plugin("p1", "Alpha", {Vst2}, {kA}), plugin("p2", "Beta", {Vst2}, {kA})},
         {{"unknown", "", "", "", ""}}},
        {"digest listed twice under one id matches the first listing",
         {entry("Alpha", Vst2, kA)},
         {plugin("p1", "First", {Vst2}, {kA}), plugin("p1", "Second", {Vst2}, {kA})},
         {{"recognized", "p1", "fingerprint", "", ""}}},
        {"two ids by name is unknown",
         {entry("Alpha", Vst2, kA)},
         {plugin("p1", "Alpha", {Vst2}), plugin("p2", "ALPHA", {Vst2})},
         {{"unknown", "", "", "", ""}}},
        {"name-format match by name key",
         {entry("Old Effect", Vst2, kA)},
         {plugin("p1", "OldEffect", {Vst2})},
         {{"recognized", "p1", "name-format", "", ""}}},
        {"name match needs the format",
         {entry("Old Effect", Vst3, kA)},
         {plugin("p1", "OldEffect", {Vst2})},
         {{"unknown", "", "", "", ""}}},
        {"a release fingerprint's format counts for the name rule",
         {entry("Old Effect", Vst3, kA)},
         {plugin("p1", "OldEffect", {Vst2}, {}, {release("r1", "1.0", {fp(kB, Vst3)})})},
         {{"recognized", "p1", "name-format", "", ""}}},
        {"alias matches by name",
         {entry("Legacy Name", Clap, kA)},
         {plugin("p1", "New Name", {Clap}, {}, {}, {"legacy-name"})},
         {{"recognized", "p1", "name-format", "", ""}}},
        {"empty name key never matches by name",
         {entry("—", Vst2, kA)},
         {plugin("p1", "…", {Vst2}), plugin("p2", "Other", {Vst2}, {}, {}, {"++"})},
         {{"unknown", "", "", "", ""}}},
        {"upper-case catalog digest matches",
         {entry("X", Vst2, kA)},
         {plugin("p1", "Y", {Vst2}, {kUpperA})},
         {{"recognized", "p1", "fingerprint", "", ""}}},
        {"plug-in fingerprint needs the plug-in's format",
         {entry("X", Vst3, kA)},
         {plugin("p1", "Y", {Vst2}, {kA})},
         {{"unknown", "", "", "", ""}}},
        {"plug-in fingerprint of any length is compared",
         {entry("X", Vst2, "short")},
         {plugin("p1", "Y", {Vst2}, {"SHORT"})},
         {{"recognized", "p1", "fingerprint", "", ""}}},
        {"release fingerprint of 63 characters never matches",
         {entry("X", Vst2, kA.substr(0, 63))},
         {plugin("p1", "Y", {}, {}, {release("r1", "1.0", {fp(kA.substr(0, 63), Vst2)})})},
         {{"unknown", "", "", "", ""}}},
        {"release fingerprint with a non-hex character never matches",
         {entry("X", Vst2, std::string(63, 'a') + "g")},
         {plugin("p1", "Y", {}, {}, {release("r1", "1.0", {fp(std::string(63, 'a') + "g", Vst2)})})},
         {{"unknown", "", "", "", ""}}},
        {"release matches whatever the formats list says, and fills the release",
         {entry("X", Vst3, kA)},
         {plugin("p1", "Y", {}, {}, {release("r1", " 2.1.0 ", {fp(kA, Vst3)})})},
         {{"recognized", "p1", "fingerprint", "r1", "2.1.0"}}},
        {"module digest matches a release fingerprint",
         {entry("X", Vst3, kA, kB)},
         {plugin("p1", "Y", {Vst3}, {}, {release("r1", "3", {fp(kB, Vst3, Architecture::X64)})})},
         {{"recognized", "p1", "fingerprint", "r1", "3"}}},
        {"x86 fingerprint does not match an x64 entry; Unknown does",
         {entry("X", Vst3, kA), entry("Z", Vst3, kC)},
         {plugin("p1", "Y", {Vst3}, {},
                 {release("r1", "1", {fp(kA, Vst3, Architecture::X86)}),
                  release("r2", "2", {fp(kC, Vst3, Architecture::Unknown)})})},
         {{"unknown", "", "", "", ""}, {"recognized", "p1", "fingerprint", "r2", "2"}}},
        {"placeholder versions leave the version absent",
         {entry("A", Vst2, kA), entry("B", Vst2, kB), entry("C", Vst2, kC)},
         {plugin("p1", "Y", {Vst2}, {},
                 {release("r1", "Latest", {fp(kA, Vst2)}), release("r2", "NOT SPECIFIED", {fp(kB, Vst2)}),
                  release("r3", "N/A", {fp(kC, Vst2)})})},
         {{"recognized", "p1", "fingerprint", "r1", ""},
          {"recognized", "p1", "fingerprint", "r2", ""},
          {"recognized", "p1", "fingerprint", "r3", "N/A"}}},
        {"two fitting releases leave release and version absent",
         {entry("X", Vst2, kA)},
         {plugin("p1", "Y", {Vst2}, {}, {release("r1", "1", {fp(kA, Vst2)}), release("r2", "2", {fp(kA, Vst2)})})},
         {{"recognized", "p1", "fingerprint", "", ""}}},
        {"identical pairs count once, also across listings of one id",
         {entry("X", Vst2, kA)},
         {plugin("p1", "Y", {Vst2}, {}, {release("r1", "1", {fp(kA, Vst2)})}),
          plugin("p1", "Y again", {Vst2}, {}, {release("r1", "1", {fp(kA, Vst2)})})},
         {{"recognized", "p1", "fingerprint", "r1", "1"}}},
        {"blank release id is skipped",
         {entry("X", Vst2, kA)},
         {plugin("p1", "Y", {Vst2}, {}, {release("  ", "1", {fp(kA, Vst2)})})},
         {{"recognized", "p1", "fingerprint", "", ""}}},
        {"name-format match never sets a release",
         {entry("Y", Vst2, kB)},
         {plugin("p1", "Y", {Vst2}, {}, {release("r1", "1", {fp(kA, Vst2)})})},
         {{"recognized", "p1", "name-format", "", ""}}},
        {"two matching copies are duplicates",
         {entry("X", Vst2, kA), entry("X copy", Vst2, kA)},
         {plugin("p1", "Y", {Vst2}, {kA})},
         {{"duplicate", "p1", "fingerprint", "", ""}, {"duplicate", "p1", "fingerprint", "", ""}}},
        {"only the matching copy is duplicate",
         {entry("X", Vst2, kA), entry("X", Vst3, kA), entry("X", Vst3, kA)},
         {plugin("p1", "Y", {Vst2}, {kA})},
         {{"recognized", "p1", "fingerprint", "", ""}, {"unknown", "", "", "", ""}, {"unknown", "", "", "", ""}}},
        {"digests in different letter case are no duplicates",
         {entry("X", Vst2, kA), entry("X", Vst2, kUpperA)},
         {plugin("p1", "Y", {Vst2}, {kA})},
         {{"recognized", "p1", "fingerprint", "", ""}, {"recognized", "p1", "fingerprint", "", ""}}},
        {"matched by name, same digest twice: duplicate",
         {entry("Y", Vst2, kA), entry("Other", Vst2, kA)},
         {plugin("p1", "Y", {Vst2})},
         {{"duplicate", "p1", "name-format", "", ""}, {"unknown", "", "", "", ""}}},
    };
    for (const auto& c : cases) {
        auto matched = match_inventory_to_catalog(c.entries, c.catalog);
        ASSERT_EQ(matched.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < matched.size(); ++i) EXPECT_EQ(summary(matched[i]), c.expected[i]) << c.name << " #" << i;
    }
}

TEST(CatalogMatching, CatalogNameComesFromTheFirstListingAndOldFieldsAreCleared) {
    auto stale = entry("X", Vst2, kA);
    stale.status = "duplicate";
    stale.catalog_id = "gone";
    stale.catalog_name = "Gone";
    stale.match_method = "fingerprint";
    stale.release_id = "r0";
    stale.installed_version = "0.9";

    auto matched = match_inventory_to_catalog({stale}, {plugin("p1", "First", {Vst2}, {kA}), plugin("p1", "Second", {Vst2}, {kA})});
    EXPECT_EQ(matched[0].catalog_name, "First");
    EXPECT_FALSE(matched[0].release_id);
    EXPECT_FALSE(matched[0].installed_version);

    auto unmatched = match_inventory_to_catalog({stale}, {});
    EXPECT_EQ(unmatched[0].status, "unknown");
    EXPECT_FALSE(unmatched[0].catalog_id || unmatched[0].catalog_name || unmatched[0].match_method ||
                 unmatched[0].release_id || unmatched[0].installed_version);
    EXPECT_EQ(unmatched[0].path, stale.path);
    EXPECT_EQ(unmatched[0].sha256, stale.sha256);
}

}  // namespace
}  // namespace kb::catalog
