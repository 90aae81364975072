// Every record written in both forms reads back equal, from JSON text and as a parsed value.
#include <gtest/gtest.h>

#include <tuple>

#include "model/archive_records_json.hpp"
#include "model/catalog_json.hpp"
#include "model/folder_change_json.hpp"
#include "model/helper_documents_json.hpp"
#include "model/json_test_support.hpp"
#include "model/library_results_json.hpp"
#include "model/package_records_json.hpp"
#include "model/plugin_entry_json.hpp"
#include "model/plugins4free_source_json.hpp"

namespace kb {
namespace {

// Holds a tab, quotes, a backslash, two-byte and four-byte UTF-8 and a control character, so both
// escaping and raw UTF-8 are exercised. A hex escape takes in every hex digit that follows it, so
// text added after \x01 should go in a separate literal.
const std::string awkward = "tab\t \"quote\" back\\slash é 😀 \x01";

// T is deduced from the argument, so callers name the record type in full, and T needs operator==.
// A failed ASSERT returns from this helper only; the calling test goes on with its next record.
template <class T>
void expect_round_trip(const T& value) {
    for (auto style : {codec::Style::Compact, codec::Style::Pretty}) {
        auto text = codec::write_json(value, style);
        ASSERT_TRUE(text) << text.error();
        // One reader parses the text itself and the other walks a tree built by nlohmann::json.
        // Both run on the same text, so a difference between them shows up as one failed
        // comparison.
        auto from_text = codec::read_document<T>(*text);
        ASSERT_TRUE(from_text) << test::error_text(from_text) << "\n" << *text;
        EXPECT_EQ(*from_text, value) << *text;
        auto from_value = codec::decode_value<T>(nlohmann::json::parse(*text));
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, value) << *text;
    }
}

TEST(RoundTrip, InventoryAndCatalogRecords) {
    PluginEntry entry{"C:\\VST\\" + awkward, PluginFormat::Clap, Architecture::Arm64, 0, "h", awkward, "duplicate",
                      "c", "n", "fingerprint", "1.0", "r", "m"};
    expect_round_trip(entry);
    // The default entry beside the filled one covers empty strings and default enum values inside
    // a list.
    expect_round_trip(std::vector<PluginEntry>{entry, PluginEntry{}});
    // The optional is tried empty and then filled, because null and a string take different
    // branches when read.
    expect_round_trip(Entry{"p", std::nullopt});
    expect_round_trip(Entry{"p", "c"});
    // The two fingerprints differ in having an architecture, which puts an empty optional three
    // levels down.
    CatalogPlugin listing{"id", awkward, {PluginFormat::Vst2, PluginFormat::Unknown}, {"f1"},
                          {{"r", "1", {{"h", PluginFormat::Vst3, Architecture::X86}, {"h2", PluginFormat::Clap, std::nullopt}}}},
                          {"alias"}, "https://maker", std::nullopt, "guided"};
    expect_round_trip(listing);
    expect_round_trip(CollectionPluginInput{"p", {"VST3"}, {"x64"}, "public", "link-only"});
    expect_round_trip(Plugins4FreeDownloadSource{"plugins4free", "https://p", "42", awkward});
}

TEST(RoundTrip, ResultRecords) {
    expect_round_trip(CollectionComparison{"p", "missing", awkward});
    expect_round_trip(LibraryIssue{"c", "notice", "t", "d", {"a", "b"}});
    expect_round_trip(PluginFolderSuggestion{"Vst2", "C:\\x", "t", "d"});
    expect_round_trip(PlannedInstallation{"p", "n", PluginFormat::Vst3, "automatic-copy", "global.vst3", std::nullopt, true, "r"});
    expect_round_trip(MaintenanceStatus{1, 2, 3, 4, true});
    expect_round_trip(SupportDiagnostics{1, "v", 2, 3, 4, 5, 6, 7, 8, 9, false, "p"});
    expect_round_trip(ArchiveInspection{"a", {{"x/", 0, true, "directory", true}}, {"p"}, {"c"}, {"i"}, {"u"}, {"s"}, 5, "st"});
    // This is 2^64 - 1. A reader that went through a signed 64-bit integer or a double could not
    // return it exactly.
    expect_round_trip(ArchiveExtraction{"a", "r", {"f"}, 18446744073709551615ull});
    expect_round_trip(ArchivePlanItem{"a", "role", "extract-to-staging", "k", true, "r"});
    expect_round_trip(StagedPackage{"u", "p", "f", 1, "h"});
    expect_round_trip(SourceReceipt{"t", "p", "d"});
    expect_round_trip(BackupOwner{"p", awkward});
    expect_round_trip(PackageBackupSummary{"p", "n", {"a", "b"}});
}

TEST(RoundTrip, InstallRecords) {
    InstallExecution execution{"t", {"a"}, {"b"}, {"c"}, "completed"};
    expect_round_trip(execution);
    expect_round_trip(InstallationRecord{"t", std::nullopt, "n", 18446744073709551615ull, "d", {"a"}, {}, {"c"}, "backup", "undone"});
    // The two entries carry opposite flags, so a flag that was ignored or fixed on reading would
    // fail for one of them.
    InstallationPlan plan{"s", "d", {{"a", "s/a", "d/a", true}, {"b", "s/b", "d/b", false}}, 1, "conflicts-require-review"};
    expect_round_trip(plan);
    InstallationVerification verification{{{"a", true, 3, "h", true}, {"b", false, 0, std::nullopt, false}}, 1, 0, "missing-files"};
    expect_round_trip(verification);
    HelperInstallTarget target{"VST3", "s", "d", {"a", "b"}};
    // The same target is given twice: repeated elements must stay, in number and in order.
    expect_round_trip(HelperInstallOperation{"o", "p", awkward, "skip", {target, target}});
    expect_round_trip(HelperInstallResultItem{"o", "p", "VST3", execution, verification});
    // Each alternative is wrapped in HelperRemoval so that T is the variant type. Passing
    // UndoRemoval alone would test that struct and not how the reader picks the alternative.
    expect_round_trip(HelperRemoval{UndoRemoval{"t", "r"}});
    expect_round_trip(HelperRemoval{UninstallRemoval{{awkward}}});
    expect_round_trip(HelperRemoval{FolderChangeRemoval{"p"}});
}

TEST(RoundTrip, SettingsAndFolderChangeRecords) {
    DestinationProfile profile{"a", awkward, "Custom", "C:\\x", false, true};
    InstallationRecord record{"t", "p", std::nullopt, 1, "d", {}, {}, {}, "skip", "completed"};
    State state{{profile, profile}, {record}};
    expect_round_trip(profile);
    expect_round_trip(state);
    FolderChangePlan plan{"id", "p", "s", "d", "Vst3", {{"p", "n", 2}}, {"p"}, 2, 20, 1, false, {"B", "a"}, {"w"}};
    // The saved plan nests the plan and the state, and the journals below nest the saved plan
    // again, so an error in an inner record also surfaces in the outer ones.
    SavedPlan saved{plan, 9, state, {{"a", 1, "h"}, {"b", 2, "i"}}, {"t"}, {"a", "b", "c"}, {{"t", "pin"}}};
    expect_round_trip(plan);
    expect_round_trip(saved);
    expect_round_trip(Journal{"metadata", saved, state, {"a"}, true, "tmp", {"a", "b"}});
    // This second journal takes the other side of the first: flag false, optional empty, both
    // lists empty.
    expect_round_trip(Journal{"copying", saved, state, {}, false, std::nullopt, {}});
    expect_round_trip(FolderChangeResult{{profile}, 1, 2, true, {"w"}});
}

TEST(RoundTrip, ShortArrayFormsCountTheElementsFound) {
    // A struct may also be read from an array, by position. Here two elements are present where
    // four are needed, and the message must give the number found, 2.
    EXPECT_EQ(test::error_text(codec::decode_value<InstallationVerification>(nlohmann::json::parse("[[],0]"))),
              "invalid length 2, expected struct InstallationVerification with 4 elements");
}

}  // namespace
}  // namespace kb
