// The preview on real folders with real restore packages: it hashes the installed files before
// their restore-package checks, and those checks must still see every file that differs from
// its package.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "folder_change/folder_change_preview.hpp"
#include "platform/name_rules.hpp"
#include "support/move_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kb::folder_change {
namespace {

namespace stdfs = std::filesystem;
using test::MoveFixture;

const std::string kPresets = "Synth.vst3/Contents/Resources/presets.txt";
const std::string kSynthTransaction(64, 'a');

// The files a plan moves, by relative path.
std::vector<std::string> moving(const SavedPlan& plan) {
    std::vector<std::string> relatives;
    for (const MoveFile& file : plan.files) relatives.push_back(file.relative);
    return relatives;
}

void expect_synth_needs_a_backup(const SavedPlan& plan) {
    EXPECT_EQ(plan.summary.needs_backup_plugins, std::vector<std::string>{"synth"});
    EXPECT_FALSE(plan.receipt_pins.contains(kSynthTransaction));
    EXPECT_EQ(moving(plan), std::vector<std::string>{"Delay.dll"});
}

// The installed presets as the preview finds them, their times settled long enough before the
// preview that the hash it reads first is kept for the run and offered to the check.
TEST(FolderChangePreview, AnInstalledFileThatDiffersFromItsPackageIsCaughtAfterThePreviewHashedIt) {
    const struct {
        const char* name;
        std::string presets;
        bool moves;
    } cases[] = {
        {"as installed", "synth presets", true},
        {"one byte changed, same size", "synth presetz", false},
        {"one byte longer", "synth presets!", false},
    };
    std::vector<std::unique_ptr<MoveFixture>> fixtures;
    for (const auto& c : cases) {
        fixtures.push_back(std::make_unique<MoveFixture>());
        test::write_file(fixtures.back()->old_folder() / kPresets, c.presets);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const MoveFixture& fx = *fixtures[i];
        for (bool with_memo : {false, true}) {
            SCOPED_TRACE(with_memo ? "the caller's memo" : "the preview's own memo");
            HashMemo memo;
            auto plan = build_folder_change_preview(fx.app_data(), "vst3-main", fx.new_folder().string(),
                                                    with_memo ? &memo : nullptr);
            ASSERT_TRUE(plan) << plan.error();
            if (!cases[i].moves) {
                expect_synth_needs_a_backup(*plan);
                continue;
            }
            EXPECT_EQ(plan->summary.needs_backup_plugins, std::vector<std::string>{});
            EXPECT_TRUE(plan->receipt_pins.contains(kSynthTransaction));
            EXPECT_EQ(moving(*plan), (std::vector<std::string>{"Delay.dll", kPresets,
                                                               "Synth.vst3/Contents/x86_64-win/Synth.vst3"}));
        }
    }

    // A run whose memo holds the presets' hash from an earlier preview: a write since then is
    // seen by the next preview's check, though it keeps the size.
    const MoveFixture& fx = *fixtures[0];
    HashMemo memo;
    auto first = build_folder_change_preview(fx.app_data(), "vst3-main", fx.new_folder().string(), &memo);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->summary.needs_backup_plugins, std::vector<std::string>{});
    test::write_file(fx.old_folder() / kPresets, "synth presetz");
    auto second = build_folder_change_preview(fx.app_data(), "vst3-main", fx.new_folder().string(), &memo);
    ASSERT_TRUE(second) << second.error();
    expect_synth_needs_a_backup(*second);
}

// The record spells the bundle in other letters than the disk. Where names ignore case both are
// one bundle, and none of its files is untracked; here the recorded files are not there.
TEST(FolderChangePreview, RecordedFilesMatchTheListingAsTheFileSystemMatchesNames) {
    MoveFixture fx;
    State state = fx.settings();
    for (InstallationRecord& record : state.history)
        for (std::string& copied : record.copied)
            if (copied.starts_with("Synth.vst3")) copied.replace(0, 10, "SYNTH.VST3");
    fx.write_settings(state);
    auto plan = build_folder_change_preview(fx.app_data(), "vst3-main", fx.new_folder().string());
    ASSERT_TRUE(plan) << plan.error();
    if (fs::kNamesIgnoreCase) {
        EXPECT_EQ(plan->summary.blockers, std::vector<std::string>{});
        EXPECT_TRUE(plan->summary.can_move);
        EXPECT_EQ(plan->summary.retained_file_count, 1u);
    } else {
        EXPECT_FALSE(plan->summary.can_move);
        EXPECT_EQ(plan->summary.retained_file_count, 3u);
    }
}

}  // namespace
}  // namespace kb::folder_change
