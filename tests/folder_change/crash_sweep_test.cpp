// A move of managed files stopped at every named point in turn, by a crash of the process or an
// injected failure: the next profile load leaves either the old settings with every original
// in place and nothing in the new folder, or the new settings with every file moved and
// nothing of the move left over.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "folder_change/fault_points.hpp"
#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/saved_plans.hpp"
#include "support/driver_session.hpp"
#include "support/move_fixture.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb::folder_change {
namespace {

namespace stdfs = std::filesystem;
using test::MoveFixture;

constexpr FolderChangeRights kElevated{true};

class PointHookGuard {
public:
    explicit PointHookGuard(FaultPointHook hook) { set_fault_point_hook(std::move(hook)); }
    ~PointHookGuard() { set_fault_point_hook({}); }
};

SavedPlan preview_plan(const MoveFixture& fx) {
    auto lock = acquire_plugin_mutation_lock(fx.app_data());
    EXPECT_TRUE(lock);
    auto summary = preview_and_save_folder_change(fx.app_data(), "vst3-main", fx.new_folder().string(), kElevated);
    EXPECT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->can_move) << (summary->blockers.empty() ? "" : summary->blockers.front());
    auto plan = load_saved_folder_change_plan(fx.app_data(), summary->plan_id);
    EXPECT_TRUE(plan) << plan.error();
    return *plan;
}

Result<FolderChangeResult> apply_move(const MoveFixture& fx, const std::string& plan_id) {
    auto lock = acquire_plugin_mutation_lock(fx.app_data());
    if (!lock) return fail(lock.error());
    return apply_folder_change_plan(fx.app_data(), plan_id, "move-managed", true, kElevated);
}

std::vector<std::string> temporary_files(const stdfs::path& folder) {
    std::vector<std::string> found;
    for (const auto& name : test::names_in(folder))
        if (name.starts_with(".tmp")) found.push_back(name);
    for (const auto& name : test::names_in(folder / kPlansFolderName))
        if (name.starts_with(".tmp")) found.push_back(name);
    return found;
}

// The profile load through the real driver, then the state it leaves.
enum class Outcome { Old, New };

void load_profiles_through_driver() {
    auto run = test::run_driver({nlohmann::json{{"id", 1}, {"cmd", "load_destination_profiles"}, {"args", nlohmann::json::object()}}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(run.answers[1].contains("ok")) << run.answers[1].dump();
}

std::optional<Outcome> state_after_load(const MoveFixture& fx, const SavedPlan& plan, const std::string& where) {
    SCOPED_TRACE(where);
    load_profiles_through_driver();
    EXPECT_FALSE(stdfs::exists(journal_path(fx.app_data())));
    EXPECT_EQ(temporary_files(fx.app_data()), std::vector<std::string>{});
    auto expected_new = compute_folder_change_settings(plan, true);
    EXPECT_TRUE(expected_new);
    State now = fx.settings();
    auto old_files = MoveFixture::files_below(fx.old_folder());
    auto new_files = MoveFixture::files_below(fx.new_folder());
    auto all_old = MoveFixture::managed_files();
    all_old.insert(MoveFixture::loose_files().begin(), MoveFixture::loose_files().end());
    if (now == fx.initial_settings()) {
        EXPECT_EQ(old_files, all_old);
        EXPECT_EQ(new_files, (std::map<std::string, std::string>{}));
        EXPECT_EQ(MoveFixture::folders_below(fx.new_folder()), std::vector<std::string>{});
        return Outcome::Old;
    }
    if (now == *expected_new) {
        EXPECT_EQ(new_files, MoveFixture::managed_files());
        EXPECT_EQ(old_files, MoveFixture::loose_files());
        EXPECT_EQ(MoveFixture::folders_below(fx.old_folder()), std::vector<std::string>{});
        EXPECT_EQ(MoveFixture::folders_below(fx.new_folder()),
                  (std::vector<std::string>{"Synth.vst3", "Synth.vst3/Contents", "Synth.vst3/Contents/Resources",
                                            "Synth.vst3/Contents/x86_64-win"}));
        return Outcome::New;
    }
    ADD_FAILURE() << "settings match neither the old nor the new state";
    return std::nullopt;
}

std::vector<std::string> clean_run_points() {
    MoveFixture fx;
    SavedPlan plan = preview_plan(fx);
    std::vector<std::string> points;
    {
        PointHookGuard guard([&](std::string_view name) -> std::optional<std::string> {
            points.emplace_back(name);
            return std::nullopt;
        });
        auto done = apply_move(fx, plan.summary.plan_id);
        EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(state_after_load(fx, plan, "clean run"), Outcome::New);
    return points;
}

TEST(FolderMoveCrashSweep, ACrashAtEveryPointLeavesTheOldOrTheNewState) {
    auto points = clean_run_points();
    ASSERT_GE(points.size(), 20u);
    std::set<Outcome> seen;
    for (std::size_t k = 0; k < points.size(); ++k) {
        MoveFixture fx;
        SavedPlan plan = preview_plan(fx);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::size_t reached = 0;
            set_fault_point_hook([&](std::string_view) -> std::optional<std::string> {
                if (reached++ == k) ::_exit(42);
                return std::nullopt;
            });
            auto done = apply_move(fx, plan.summary.plan_id);
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42) << "crash point " << k << " " << points[k];
        if (auto outcome = state_after_load(fx, plan, "crash at " + std::to_string(k) + " " + points[k])) seen.insert(*outcome);
    }
    EXPECT_EQ(seen, (std::set<Outcome>{Outcome::Old, Outcome::New}));
}

// How a failure is injected: at the k-th point only, or also at every later point of a name
// (so that the restore of the old settings or the rollback of the copies fails as well).
void sweep_injected_failures(const std::string& also_failing) {
    auto points = clean_run_points();
    std::set<Outcome> seen;
    for (std::size_t k = 0; k < points.size(); ++k) {
        MoveFixture fx;
        SavedPlan plan = preview_plan(fx);
        std::size_t reached = 0;
        bool triggered = false;
        Result<FolderChangeResult> done;
        {
            PointHookGuard guard([&](std::string_view name) -> std::optional<std::string> {
                if (reached++ == k) {
                    triggered = true;
                    return "injected failure";
                }
                if (triggered && !also_failing.empty() && name == also_failing) return "injected second failure";
                return std::nullopt;
            });
            done = apply_move(fx, plan.summary.plan_id);
        }
        EXPECT_FALSE(done) << "point " << k << " " << points[k];
        if (auto outcome = state_after_load(fx, plan, "failure at " + std::to_string(k) + " " + points[k])) seen.insert(*outcome);
    }
    EXPECT_TRUE(seen.contains(Outcome::Old));
}

TEST(FolderMoveCrashSweep, AnInjectedFailureAtEveryPointLeavesTheOldOrTheNewState) { sweep_injected_failures(""); }

TEST(FolderMoveCrashSweep, AFailingRestoreOfTheOldSettingsIsRepairedByTheNextLoad) {
    sweep_injected_failures("history-temporary-written");
}

TEST(FolderMoveCrashSweep, AFailingRollbackIsRepairedByTheNextLoad) { sweep_injected_failures("copy-rolled-back"); }

}  // namespace
}  // namespace kb::folder_change
