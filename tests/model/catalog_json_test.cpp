// The `catalog` and `plugins` arguments.
#include <gtest/gtest.h>

#include "model/catalog_json.hpp"
#include "model/json_test_support.hpp"

namespace kb {
namespace {

using test::error_text;

// Parsing happens before decoding, so bad JSON text would throw from nlohmann, and the errors
// compared below come from the decoder alone.
Result<std::vector<CatalogPlugin>> catalog(const char* text) {
    return decode_catalog_plugins_argument(nlohmann::json::parse(text));
}

// Only `id`, `name` and `formats` are given here. The three lists must then come back empty and
// the three optional texts unset, which is what lets a short listing be sent.
TEST(CatalogArgument, AListingWithOnlyItsRequiredKeysTakesTheDefaults) {
    auto listings = catalog(R"([{"id":"a","name":"A","formats":["Vst3","Clap"]}])");
    ASSERT_TRUE(listings) << listings.error();
    const CatalogPlugin& p = listings->at(0);
    EXPECT_EQ(p.formats, (std::vector<PluginFormat>{PluginFormat::Vst3, PluginFormat::Clap}));
    EXPECT_TRUE(p.fingerprints.empty());
    EXPECT_TRUE(p.releases.empty());
    EXPECT_TRUE(p.aliases.empty());
    // The three optionals are tested in one expression, so the check fails if even one of them is
    // set.
    EXPECT_FALSE(p.official_source_url || p.download_url || p.install_support);
}

TEST(CatalogArgument, ReadsReleasesAndFingerprintsInBothForms) {
    // The first listing is an object and the second an array whose values are taken by position.
    // Both forms may be mixed in one list, and also inside `releases` and `fingerprints`. The null
    // `download_url` must read the same as a missing one.
    auto listings = catalog(R"([{"id":"a","name":"A","formats":["Vst3"],"download_url":null,
        "releases":[{"releaseId":"r1","version":"1.0","fingerprints":[
            {"sha256":"h1","format":"Vst3"},{"sha256":"h2","format":"Vst3","architecture":null},
            {"sha256":"h3","format":"Vst2","architecture":"X86"},["h4","Clap"]]},
          ["r2","2.0"]]},
        ["b","B",["Vst2"],["f"],[],["alias"],"https://maker","https://dl","automatic"]])");
    ASSERT_TRUE(listings) << listings.error();
    const auto& releases = listings->at(0).releases;
    ASSERT_EQ(releases.size(), 2u);
    // The four entries cover a missing architecture, a null one, a named one and the array form,
    // so the order in the text matters to the indexes below.
    ASSERT_EQ(releases[0].fingerprints.size(), 4u);
    EXPECT_FALSE(releases[0].fingerprints[0].architecture);
    EXPECT_FALSE(releases[0].fingerprints[1].architecture);
    EXPECT_EQ(releases[0].fingerprints[2].architecture, Architecture::X86);
    // `["h4","Clap"]` stops before the architecture, which is optional, so two of the three values
    // are enough.
    EXPECT_EQ(releases[0].fingerprints[3].sha256, "h4");
    EXPECT_EQ(releases[0].fingerprints[3].format, PluginFormat::Clap);
    EXPECT_EQ(releases[1].releaseId, "r2");
    // `["r2","2.0"]` leaves out its third value, the fingerprints, and gets an empty list instead
    // of a length error.
    EXPECT_TRUE(releases[1].fingerprints.empty());
    EXPECT_FALSE(listings->at(0).download_url);
    // The second listing is read by position: its ninth value lands in `install_support` and its
    // sixth in `aliases`. Reordering the fields would break callers that send arrays.
    EXPECT_EQ(listings->at(1).install_support, "automatic");
    EXPECT_EQ(listings->at(1).aliases, std::vector<std::string>{"alias"});
}

TEST(CatalogArgument, FailuresNameTheirRule) {
    const std::string formats = "one of `Vst2`, `Vst3`, `Clap`, `Unknown`";
    // Format names are matched exactly, case included: `VST3` is refused although `Vst3` is a
    // valid name.
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":["VST3"]}])")),
              "unknown variant `VST3`, expected " + formats);
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":["AAX"]}])")),
              "unknown variant `AAX`, expected " + formats);
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A"}])")), "missing field `formats`");
    // The default of a list applies to a missing key only. A null in its place is an error, unlike
    // the null accepted for an optional text.
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":[],"releases":null}])")),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":[],"fingerprints":null}])")),
              "invalid type: null, expected a sequence");
    // Two values end before `formats`, which is required. The message reports the count found, 2,
    // against the full count of 9 fields.
    EXPECT_EQ(error_text(catalog(R"([["a","A"]])")), "invalid length 2, expected struct CatalogPlugin with 9 elements");
    // The bad value sits three levels down, yet the message is that of the innermost rule and
    // carries no path to it.
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":[],"releases":[{"releaseId":"r","version":"1",
        "fingerprints":[{"sha256":"h","format":"Vst3","architecture":"x64"}]}]}])")),
              "unknown variant `x64`, expected one of `X86`, `X64`, `Arm64`, `Unknown`");
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":[],"releases":[5]}])")),
              "invalid type: integer `5`, expected struct CatalogRelease");
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":[],"releases":[["r","1",[true]]]}])")),
              "invalid type: boolean `true`, expected struct ReleaseFingerprint");
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":[],"releases":[["r"]]}])")),
              "invalid length 1, expected struct CatalogRelease with 3 elements");
    // One value is too few because the format is required, while two were accepted above; the
    // message still names all 3.
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":[],"releases":[["r","1",[["h"]]]]}])")),
              "invalid length 1, expected struct ReleaseFingerprint with 3 elements");
    // In the array form too, a null in the place of the fingerprints is refused, while leaving the
    // value out gives an empty list.
    EXPECT_EQ(error_text(catalog(R"([{"id":"a","name":"A","formats":[],"releases":[["r","1",null]]}])")),
              "invalid type: null, expected a sequence");
    // Ten values is one more than the record has. Too many values has its own wording, different
    // from that for too few.
    EXPECT_EQ(error_text(catalog(R"([["a","A",[],[],[],[],null,null,null,1]])")),
              "invalid length 10, expected fewer elements in array");
    EXPECT_EQ(error_text(catalog(R"({"id":"a"})")), "invalid type: map, expected a sequence");
    EXPECT_EQ(error_text(catalog(R"(["a"])")), "invalid type: string \"a\", expected struct CatalogPlugin");
    // `error_text` answers `<ok>` for a success, so this line shows that an empty list is a valid
    // argument.
    EXPECT_EQ(error_text(catalog("[]")), "<ok>");
}

TEST(CollectionArgument, EveryKeyIsRequiredAndValuesArePlainText) {
    // `VST3` and `x64`, both refused by the catalog decoder above, pass here because these lists
    // are kept as plain strings and are not matched against known names.
    auto plugins = decode_collection_plugins_argument(nlohmann::json::parse(
        R"([{"plugin_id":"a","formats":["VST3"],"architectures":["x64"],"visibility":"public","install_support":"link-only"},
            ["b",[],[],"v","automatic"]])"));
    ASSERT_TRUE(plugins) << plugins.error();
    EXPECT_EQ(plugins->at(0).formats, std::vector<std::string>{"VST3"});
    EXPECT_EQ(plugins->at(1).install_support, "automatic");
    EXPECT_EQ(error_text(decode_collection_plugins_argument(nlohmann::json::parse(
                  R"([{"plugin_id":"a","formats":[],"architectures":[],"install_support":"x"}])"))),
              "missing field `visibility`");
    // Four of five values fail: no field of this record has a default, so the array form cannot be
    // cut short.
    EXPECT_EQ(error_text(decode_collection_plugins_argument(nlohmann::json::parse(R"([["a",[],[],"v"]])"))),
              "invalid length 4, expected struct CollectionPluginInput with 5 elements");
    EXPECT_EQ(error_text(decode_collection_plugins_argument(nlohmann::json::parse("[null]"))),
              "invalid type: null, expected struct CollectionPluginInput");
    EXPECT_EQ(error_text(decode_collection_plugins_argument(nlohmann::json::parse("[]"))), "<ok>");
}

}  // namespace
}  // namespace kb
