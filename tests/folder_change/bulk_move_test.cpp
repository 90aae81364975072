// A move of more files than one journal group holds, where copies, checks and deletions run
// side by side: a clean run, a crash at points inside the later groups, and a staged copy that
// no longer matches. The next profile load leaves either the old state or the new one.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "folder_change/fault_points.hpp"
#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_paths.hpp"
#include "folder_change/saved_plans.hpp"
#include "support/driver_session.hpp"
#include "support/fault_hook.hpp"
#include "support/move_fixture.hpp"
#include "support/temp_dir.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb::folder_change {
namespace {

namespace stdfs = std::filesystem;
using test::MoveFixture;

constexpr FolderChangeRights kElevated{true};
constexpr std::size_t kBulkFiles = 300;  // three journal groups of files, the last one partial

class PointHookGuard {
public:
    explicit PointHookGuard(FaultPointHook hook) { set_fault_point_hook(std::move(hook)); }
    ~PointHookGuard() { set_fault_point_hook({}); }
};

struct BulkMove {
    MoveFixture fx;
    SavedPlan plan;
    std::map<std::string, std::string> old_files;  // everything below the old folder before the move
    State old_settings;
};

void prepare(BulkMove& move, std::size_t files = kBulkFiles) {
    test::add_bulk_install(move.fx, "bulk", files, 700);
    move.old_files = MoveFixture::files_below(move.fx.old_folder());
    move.old_settings = move.fx.settings();
    auto lock = acquire_plugin_mutation_lock(move.fx.app_data());
    ASSERT_TRUE(lock);
    auto summary = preview_and_save_folder_change(move.fx.app_data(), "vst3-main", move.fx.new_folder().string(), kElevated);
    ASSERT_TRUE(summary) << summary.error();
    ASSERT_TRUE(summary->can_move) << (summary->blockers.empty() ? "" : summary->blockers.front());
    ASSERT_GT(summary->file_count, files);
    auto plan = load_saved_folder_change_plan(move.fx.app_data(), summary->plan_id);
    ASSERT_TRUE(plan) << plan.error();
    move.plan = *plan;
}

Result<FolderChangeResult> apply_move(const BulkMove& move) {
    auto lock = acquire_plugin_mutation_lock(move.fx.app_data());
    if (!lock) return fail(lock.error());
    return apply_folder_change_plan(move.fx.app_data(), move.plan.summary.plan_id, "move-managed", true, kElevated);
}

enum class Outcome { Old, New };

// The state the next profile load through the real driver leaves.
std::optional<Outcome> state_after_load(const BulkMove& move) {
    auto run = test::run_driver({nlohmann::json{{"id", 1}, {"cmd", "load_destination_profiles"}, {"args", nlohmann::json::object()}}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.answers[1].contains("ok")) << run.answers[1].dump();
    EXPECT_FALSE(stdfs::exists(journal_path(move.fx.app_data())));
    auto old_files = MoveFixture::files_below(move.fx.old_folder());
    auto new_files = MoveFixture::files_below(move.fx.new_folder());
    State now = move.fx.settings();
    if (now == move.old_settings) {
        EXPECT_EQ(old_files, move.old_files);
        EXPECT_TRUE(new_files.empty()) << new_files.size() << " files left in the new folder";
        EXPECT_EQ(MoveFixture::folders_below(move.fx.new_folder()), std::vector<std::string>{});
        return Outcome::Old;
    }
    auto expected_new = compute_folder_change_settings(move.plan, true);
    EXPECT_TRUE(expected_new);
    if (expected_new && now == *expected_new) {
        std::map<std::string, std::string> moved;
        for (const MoveFile& file : move.plan.files) moved[file.relative] = move.old_files.at(file.relative);
        EXPECT_EQ(new_files, moved);
        EXPECT_EQ(old_files, MoveFixture::loose_files());
        EXPECT_EQ(test::names_in(move.fx.new_folder()), (std::vector<std::string>{"Delay.dll", "Synth.vst3", "bulk"}));
        return Outcome::New;
    }
    ADD_FAILURE() << "settings match neither the old nor the new state";
    return std::nullopt;
}

#ifndef _WIN32
// A crash is a forked child that ends at the point: Windows has no fork.
// The names of the points a clean run passes, in order.
std::vector<std::string> clean_run_points() {
    BulkMove move;
    prepare(move);
    std::vector<std::string> points;
    {
        PointHookGuard guard([&](std::string_view name) -> std::optional<std::string> {
            points.emplace_back(name);
            return std::nullopt;
        });
        auto done = apply_move(move);
        EXPECT_TRUE(done) << done.error();
        if (done) {
            EXPECT_EQ(done->moved_files, move.plan.files.size());
        }
    }
    EXPECT_EQ(state_after_load(move), Outcome::New);
    return points;
}

// The index of the `nth` (from 1) reach of a point name in a clean run.
std::size_t nth_reach(const std::vector<std::string>& points, std::string_view name, std::size_t nth) {
    for (std::size_t i = 0; i < points.size(); ++i)
        if (points[i] == name && --nth == 0) return i;
    ADD_FAILURE() << name << " is not reached that often";
    return points.size();
}

TEST(BulkFolderMove, ACrashInsideALaterGroupLeavesTheOldOrTheNewState) {
    auto points = clean_run_points();
    ASSERT_FALSE(points.empty());
    struct Case {
        std::string name;
        std::size_t nth;
        Outcome expected;
    };
    const Case cases[] = {
        {"file-staged", kBulkFiles, Outcome::Old},         // staged and flushed, nothing linked
        {"intended-recorded", 2, Outcome::Old},          // second group recorded, not linked
        {"file-linked", 200, Outcome::Old},              // in the middle of the second group
        {"created-recorded", 3, Outcome::Old},           // every file linked
        {"original-deleted", 150, Outcome::New},         // half of the originals gone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " #" + std::to_string(c.nth));
        std::size_t k = nth_reach(points, c.name, c.nth);
        ASSERT_LT(k, points.size());
        BulkMove move;
        prepare(move);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::size_t reached = 0;
            set_fault_point_hook([&](std::string_view) -> std::optional<std::string> {
                if (reached++ == k) ::_exit(42);
                return std::nullopt;
            });
            auto done = apply_move(move);
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42);
        EXPECT_EQ(state_after_load(move), c.expected);
    }
}
#endif

#ifndef _WIN32
// The folders of the new folder are made for the first file of each; a folder that turns into a
// link after that file was linked is still refused for the next file of that folder, so no file
// is linked through it and no original is deleted.
TEST(BulkFolderMove, AFolderTurnedIntoALinkWhileItsFilesAreLinkedStopsTheMove) {
    BulkMove move;
    prepare(move);
    const stdfs::path folder = move.fx.new_folder() / "bulk" / "part-0";
    const stdfs::path elsewhere = move.fx.root() / "elsewhere";
    Result<FolderChangeResult> done;
    {
        PointHookGuard guard([&](std::string_view name) -> std::optional<std::string> {
            if (name == "file-linked" && !stdfs::exists(elsewhere) && stdfs::is_directory(stdfs::symlink_status(folder))) {
                stdfs::rename(folder, elsewhere);
                stdfs::create_directory_symlink(elsewhere, folder);
            }
            return std::nullopt;
        });
        done = apply_move(move);
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("A link or junction is not a supported folder-change target: ")) << done.error();
    EXPECT_EQ(test::names_in(elsewhere), std::vector<std::string>{"file-0.bin"});
    EXPECT_EQ(MoveFixture::files_below(move.fx.old_folder()), move.old_files);
}
#endif

TEST(BulkFolderMove, AStagedCopyChangedBeforeItsCheckStopsTheMoveAndLeavesNothing) {
    struct Case {
        std::size_t files;
        std::size_t victim;
    };
    // One flush batch; and a copy of a later batch, checked after the first batch's checks.
    for (const Case& c : {Case{kBulkFiles, kBulkFiles / 2}, Case{600, 599}}) {
        SCOPED_TRACE(c.victim);
        BulkMove move;
        prepare(move, c.files);
        const MoveFile& victim = move.plan.files[c.victim];
        stdfs::path staged = move.fx.new_folder() / (".kestrelbloom-move-" + move.plan.summary.plan_id) / victim.relative;
        Result<FolderChangeResult> done;
        {
            PointHookGuard guard([&](std::string_view name) -> std::optional<std::string> {
                // Every copy is staged before the first of these points, each flushed before its own
                // point; the checks come after.
                if (name == "file-staged" && stdfs::exists(staged)) test::write_file(staged, "changed behind the move's back");
                return std::nullopt;
            });
            done = apply_move(move);
        }
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "A copied file did not match the reviewed folder-change preview.");
        EXPECT_FALSE(stdfs::exists(journal_path(move.fx.app_data())));
        EXPECT_EQ(state_after_load(move), Outcome::Old);
    }
}

// More staged copies than one flush takes at once: a failed flush in the first batch (later
// ones staged, not yet flushed) or in the last (earlier ones flushed) removes every staged
// copy, so nothing of the move is left.
TEST(BulkFolderMove, AFailedFlushOfAStagedCopyInAnyBatchStopsTheMoveAndLeavesNothing) {
    constexpr std::size_t kManyFiles = 600;
    for (std::size_t failing : {std::size_t{0}, kManyFiles - 1}) {
        SCOPED_TRACE(failing);
        BulkMove move;
        prepare(move, kManyFiles);
        // Matched by its name in the staging folder: the move flushes through the folder's
        // canonical path.
        const std::string staging = ".kestrelbloom-move-" + move.plan.summary.plan_id;
        const fs::Path name = fs::Path(move.plan.files[failing].relative).filename();
        Result<FolderChangeResult> done;
        {
            test::FaultHookGuard guard([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
                if (op == fs::FileOp::Flush && path.filename() == name && fs::path_text(path).find(staging) != std::string::npos)
                    return make_io_error(IoErrorKind::Other, "flush refused");
                return std::nullopt;
            });
            done = apply_move(move);
        }
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), folder_change_failure("flush refused"));
        EXPECT_FALSE(stdfs::exists(journal_path(move.fx.app_data())));
        EXPECT_EQ(state_after_load(move), Outcome::Old);
    }
}

}  // namespace
}  // namespace kb::folder_change
