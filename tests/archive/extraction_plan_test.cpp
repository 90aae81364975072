/*
 * Checks which entries of an inspected archive are planned for extraction into staging, and with
 * what reason. The tests build an ArchiveInspection by hand and pass it to
 * plan_archive_extraction, so no ZIP is read. Without a selection the plan depends on there being
 * one primary candidate; with a selection, the selected paths decide. Unsafe entries and
 * documentation stay out either way.
 */
#include "archive/extraction_plan.hpp"

#include <gtest/gtest.h>

namespace kb::archive {
namespace {

constexpr const char* kCompanionReason =
    "Preserve this companion path beside the primary plugin before any copy is approved.";
constexpr const char* kReviewReason = "Extract only after review; the final copy remains a separate confirmed operation.";

// The folder flag comes from the trailing slash and is read before path is moved into the entry,
// as a moved-from string could no longer answer.
ArchiveEntry entry(std::string path, std::string role, bool safe = true) {
    bool folder = path.ends_with('/');
    return ArchiveEntry{std::move(path), 1, folder, std::move(role), safe};
}

// By default nothing is selected and the status allows a plan, so a test names just what it
// changes.
ArchiveInspection inspection_of(std::vector<ArchiveEntry> entries, std::vector<std::string> primary,
                                std::vector<std::string> selected = {}, std::string status = "ready-for-plan") {
    ArchiveInspection inspection;
    inspection.archive_path = "pkg.zip";
    inspection.entries = std::move(entries);
    inspection.primary_candidates = std::move(primary);
    inspection.selected_paths = std::move(selected);
    inspection.status = std::move(status);
    return inspection;
}

std::vector<std::string> planned_paths(const std::vector<ArchivePlanItem>& plan) {
    std::vector<std::string> paths;
    for (const auto& item : plan) paths.push_back(item.archive_path);
    return paths;
}

// The last two entries are unsafe, and one of them is a primary plugin: this shows that an unsafe
// path is dropped whatever its role. The expected plans below follow this order.
const std::vector<ArchiveEntry> kEntries = {
    entry("Synth/", "directory"),
    entry("Synth/Synth.dll", "primary-plugin"),
    entry("Synth/Presets.instruments/a.nki", "companion-content"),
    entry("Synth/Manual.pdf", "documentation-or-resource"),
    entry("Synth/setup.exe", "installer"),
    entry("../evil.dll", "documentation-or-resource", false),
    entry("Synth/Bad.dll", "primary-plugin", false),
};

// Of the seven entries four remain: the manual goes because of its role and two because they are
// unsafe. The status "needs-review" does not prevent a plan, and an installer is planned like
// other files.
TEST(ExtractionPlan, OnePrimaryCandidatePlansEverySafeEntryButDocumentation) {
    auto plan = plan_archive_extraction(inspection_of(kEntries, {"Synth/Synth.dll"}, {}, "needs-review"), "vst2-main");
    EXPECT_EQ(planned_paths(plan), (std::vector<std::string>{"Synth/", "Synth/Synth.dll",
                                                             "Synth/Presets.instruments/a.nki", "Synth/setup.exe"}));
    for (const auto& item : plan) {
        EXPECT_EQ(item.action, "extract-to-staging");
        EXPECT_EQ(item.destination_key, "vst2-main");
        EXPECT_TRUE(item.requires_confirmation);
        EXPECT_EQ(item.reason, item.role == "companion-content" ? kCompanionReason : kReviewReason) << item.archive_path;
    }
    EXPECT_EQ(plan[3].role, "installer");
    EXPECT_EQ(plan[3].reason, kReviewReason);
}

// With no selection, zero candidates and two candidates both give an empty plan. The last case has
// one candidate and a matching selection, so it is the status "unsafe-paths" that empties it.
TEST(ExtractionPlan, NothingIsPlannedWithoutOneCandidateOrWithUnsafePaths) {
    EXPECT_TRUE(plan_archive_extraction(inspection_of(kEntries, {}), "k").empty());
    EXPECT_TRUE(plan_archive_extraction(inspection_of(kEntries, {"Synth/Synth.dll", "Synth/Other.dll"}), "k").empty());
    EXPECT_TRUE(
        plan_archive_extraction(inspection_of(kEntries, {"Synth/Synth.dll"}, {"Synth/Synth.dll"}, "unsafe-paths"), "k")
            .empty());
}

// A selection settles the choice between two candidates, which alone would give no plan. Of four
// selected paths two are planned: the manual and the unsafe path stay out even when asked for.
// "SYNTH\\synth.dll" matches despite case and separator, and the plan carries the entry's own
// spelling.
TEST(ExtractionPlan, SelectedPathsLimitThePlanByTheirPlanKeys) {
    auto inspection = inspection_of(kEntries, {"Synth/Synth.dll", "Synth/Other.dll"},
                                    {"SYNTH\\synth.dll", "Synth/Manual.pdf", "../evil.dll", "Synth/setup.exe"});
    auto plan = plan_archive_extraction(inspection, "");
    EXPECT_EQ(planned_paths(plan), (std::vector<std::string>{"Synth/Synth.dll", "Synth/setup.exe"}));
    EXPECT_EQ(plan[0].destination_key, "");

    // Plan keys keep `.` and empty components: "Synth/./Synth.dll" is not "Synth/Synth.dll".
    auto dotted = plan_archive_extraction(inspection_of(kEntries, {"x", "y"}, {"Synth/./Synth.dll"}), "k");
    EXPECT_TRUE(dotted.empty());
}

}  // namespace
}  // namespace kb::archive
