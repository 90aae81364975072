// A move of managed files stopped at every named point, every folder creation and every removal
// in turn, by a crash of the process or an injected failure, and a recovery stopped the same
// way: the next profile load leaves either the old settings with every original in place and
// nothing in the new folder, or the new settings with every file moved and nothing of the move
// left over, not even an empty folder; after a rollback the same move previews without a
// blocker.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "folder_change/fault_points.hpp"
#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "folder_change/folder_change_recovery.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/saved_plans.hpp"
#include "platform/fs.hpp"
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

#ifndef _WIN32
// A crash is a forked child that ends at the point: Windows has no fork.
// Calls `on_event` with the name of each named point and before each folder creation and each
// removal the file layer is asked for below the fixture's plug-in folders ("create-folder" or
// "remove" and the path below the fixture). Events may come from several threads at once.
class EventHooks {
public:
    EventHooks(const MoveFixture& fx, std::function<void(const std::string&)> on_event) {
        set_fault_point_hook([on_event](std::string_view name) -> std::optional<std::string> {
            on_event(std::string(name));
            return std::nullopt;
        });
        stdfs::path root = fx.root();
        std::vector<stdfs::path> folders{fx.old_folder(), fx.new_folder()};
        fs::set_fault_hook([on_event, root, folders](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            if (op != fs::FileOp::CreateDir && op != fs::FileOp::Remove) return std::nullopt;
            std::string text = path.string();
            bool below = std::any_of(folders.begin(), folders.end(),
                                     [&](const stdfs::path& folder) { return text.starts_with(folder.string() + "/"); });
            if (!below) return std::nullopt;
            // Without the plan id, so that the same point has the same name in every run.
            std::string relative = path.lexically_relative(root).generic_string();
            if (auto at = relative.find(".kestrelbloom-move-"); at != std::string::npos)
                relative.replace(at, std::string_view(".kestrelbloom-move-").size() + 32, ".kestrelbloom-move-{plan}");
            on_event((op == fs::FileOp::CreateDir ? "create-folder " : "remove ") + relative);
            return std::nullopt;
        });
    }
    ~EventHooks() {
        set_fault_point_hook({});
        fs::set_fault_hook({});
    }
    EventHooks(const EventHooks&) = delete;
    EventHooks& operator=(const EventHooks&) = delete;
};

// Records the events of a run.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> names;
    std::function<void(const std::string&)> recorder() {
        return [this](const std::string& name) {
            std::lock_guard guard(mutex);
            names.push_back(name);
        };
    }
};

// Ends the process with 42 where the event of `events[k]` occurs for the same time as there. The
// originals are deleted side by side, so how often a shared folder's removal is tried, and in
// which order, differs from run to run; the name and its occurrence still find the point.
std::function<void(const std::string&)> crash_at_event(const std::vector<std::string>& events, std::size_t k) {
    std::size_t occurrence = static_cast<std::size_t>(std::count(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(k), events[k]));
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    return [seen, occurrence, name = events[k]](const std::string& event) {
        if (event == name && seen->fetch_add(1) == occurrence) ::_exit(42);
    };
}

// Runs `work` in a child process with the events hooked; its exit code.
int run_in_child(const MoveFixture& fx, std::function<void(const std::string&)> on_event, const std::function<bool()>& work) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        EventHooks hooks(fx, std::move(on_event));
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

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
        auto lock = acquire_plugin_mutation_lock(fx.app_data());
        EXPECT_TRUE(lock);
        auto again = preview_and_save_folder_change(fx.app_data(), "vst3-main", fx.new_folder().string(), kElevated);
        EXPECT_TRUE(again) << again.error();
        if (again) {
            EXPECT_EQ(again->blockers, std::vector<std::string>{});
            EXPECT_TRUE(again->can_move);
        }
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

#ifndef _WIN32
// The named points, folder creations and removals of an undisturbed move.
std::vector<std::string> clean_run_events() {
    MoveFixture fx;
    SavedPlan plan = preview_plan(fx);
    EventLog log;
    {
        EventHooks hooks(fx, log.recorder());
        auto done = apply_move(fx, plan.summary.plan_id);
        EXPECT_TRUE(done) << done.error();
    }
    return log.names;
}

std::size_t count_starting(const std::vector<std::string>& events, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

TEST(FolderMoveCrashSweep, ACrashAtEveryPointFolderCreationAndRemovalLeavesTheOldOrTheNewState) {
    auto events = clean_run_events();
    ASSERT_GE(events.size(), 40u);
    // The staging folder, the three folders of the bundle in it and again in the new folder.
    EXPECT_EQ(count_starting(events, "create-folder "), 9u);
    EXPECT_GE(count_starting(events, "remove plugins/VST3/Synth.vst3/Contents"), 4u);
    std::set<Outcome> seen;
    for (std::size_t k = 0; k < events.size(); ++k) {
        MoveFixture fx;
        SavedPlan plan = preview_plan(fx);
        int code = run_in_child(fx, crash_at_event(events, k), [&] { return bool(apply_move(fx, plan.summary.plan_id)); });
        // Only a retried folder removal may not come again in another run.
        if (code != 0 || !events[k].starts_with("remove ")) ASSERT_EQ(code, 42) << "crash at " << k << " " << events[k];
        if (auto outcome = state_after_load(fx, plan, "crash at " + std::to_string(k) + " " + events[k])) seen.insert(*outcome);
    }
    EXPECT_EQ(seen, (std::set<Outcome>{Outcome::Old, Outcome::New}));
}

// A move crashed at the first event that `first` accepts, then its recovery crashed at every
// one of its own events in turn; the next load still ends in the old or the new state.
void sweep_recovery_crashes(const std::function<bool(const std::string&)>& first, Outcome expected) {
    auto events = clean_run_events();
    auto at = std::find_if(events.begin(), events.end(), first);
    ASSERT_NE(at, events.end());
    std::size_t first_crash = static_cast<std::size_t>(at - events.begin());
    auto crashed_move = [&](const MoveFixture& fx) {
        SavedPlan plan = preview_plan(fx);
        EXPECT_EQ(run_in_child(fx, crash_at_event(events, first_crash), [&] { return bool(apply_move(fx, plan.summary.plan_id)); }), 42);
        EXPECT_TRUE(stdfs::exists(journal_path(fx.app_data())));
        return plan;
    };
    auto recover = [](const MoveFixture& fx) {
        auto lock = acquire_plugin_mutation_lock(fx.app_data());
        return lock && recover_interrupted_folder_change(fx.app_data(), kElevated);
    };
    std::vector<std::string> recovery_events;
    {
        MoveFixture fx;
        SavedPlan plan = crashed_move(fx);
        EventLog log;
        {
            EventHooks hooks(fx, log.recorder());
            EXPECT_TRUE(recover(fx));
        }
        recovery_events = log.names;
        EXPECT_EQ(state_after_load(fx, plan, "undisturbed recovery"), expected);
    }
    ASSERT_GE(recovery_events.size(), 5u);
    for (std::size_t k = 0; k < recovery_events.size(); ++k) {
        MoveFixture fx;
        SavedPlan plan = crashed_move(fx);
        int code = run_in_child(fx, crash_at_event(recovery_events, k), [&] { return recover(fx); });
        // Originals are deleted side by side, so how many a crashed finish had already deleted
        // (and so how many deletions and folder removals its recovery still makes) varies from
        // run to run: such a later point may not come. The state after the load is checked alike.
        const bool may_not_come =
            recovery_events[k].starts_with("remove ") || recovery_events[k] == "original-deleted";
        if (code != 0 || !may_not_come)
            ASSERT_EQ(code, 42) << "recovery crash at " << k << " " << recovery_events[k];
        EXPECT_EQ(state_after_load(fx, plan, "recovery crash at " + std::to_string(k) + " " + recovery_events[k]), expected);
    }
}

TEST(FolderMoveCrashSweep, ACrashDuringTheRollbackOfLinkedCopiesIsRepairedByTheNextLoad) {
    sweep_recovery_crashes([](const std::string& e) { return e == "created-recorded"; }, Outcome::Old);
}

TEST(FolderMoveCrashSweep, ACrashDuringTheRestoreOfTheOldSettingsIsRepairedByTheNextLoad) {
    sweep_recovery_crashes([](const std::string& e) { return e == "settings-written"; }, Outcome::Old);
}

TEST(FolderMoveCrashSweep, ACrashDuringTheFinishOfACommittedMoveIsRepairedByTheNextLoad) {
    sweep_recovery_crashes([](const std::string& e) { return e.starts_with("remove plugins/VST3/"); }, Outcome::New);
}
#endif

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
