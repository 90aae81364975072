// The settings a plan commits, the metadata size limit and the file fingerprints.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "folder_change/folder_change_settings.hpp"
#include "folder_change/saved_plans.hpp"
#include "platform/sha256.hpp"
#include "support/temp_dir.hpp"

namespace kb::folder_change {
namespace {

namespace stdfs = std::filesystem;

// Only the id and the root differ between records; the other fields are fixed, so a changed record
// in a comparison points to its root.
InstallationRecord record(std::string id, std::string root) {
    InstallationRecord r;
    r.transaction_id = std::move(id);
    r.plugin_id = "p";
    r.destination_root = std::move(root);
    r.copied = {"a.dll"};
    r.conflict_policy = "skip";
    r.status = "completed";
    return r;
}

// A path of this system as text: the POSIX form as written, on Windows under C: with backslashes.
std::string native(std::string text) {
#ifdef _WIN32
    for (char& c : text)
        if (c == '/') c = '\\';
    // Windows needs the drive for the path to be absolute: "/old/VST3" becomes "C:\old\VST3".
    return "C:" + text;
#else
    return text;
#endif
}

// Builds a plan in memory without touching the disk. Its records cover three positions: t1 at the
// old folder itself, t2 two levels below it and t3 outside it. Only t1 and t2 are listed as
// transactions that move.
SavedPlan plan_moving(const std::string& profile_id, std::vector<DestinationProfile> profiles) {
    SavedPlan plan;
    plan.summary.plan_id = std::string(32, 'c');
    plan.summary.profile_id = profile_id;
    plan.summary.source_path = native("/old/VST3");
    plan.summary.destination_path = native("/new/VST3");
    plan.old.profiles = std::move(profiles);
    plan.old.history = {record("t1", native("/old/VST3")), record("t2", native("/old/VST3/A/B")),
                        record("t3", native("/elsewhere"))};
    plan.transactions = {"t1", "t2"};
    return plan;
}

TEST(ComputeFolderChangeSettings, ProfilesFollowTheFormatRules) {
    // v2 already points to the new folder, spelled with other letters and a trailing slash, and
    // its format differs from v's only in case. It must be recognised as the target, so it takes
    // over both flags with its spelling kept and no profile is added. The CLAP profile has another
    // format and stays as it was.
    SavedPlan plan = plan_moving("v", {{"v", "VST3", "Vst3", native("/old/VST3"), true, true},
                                       {"v2", "Other", "VST3", native("/NEW/vst3/"), false, false},
                                       {"c", "CLAP", "Clap", native("/clap"), true, true}});
    auto state = compute_folder_change_settings(plan, false);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->profiles, (std::vector<DestinationProfile>{{"v", "VST3", "Vst3", native("/old/VST3"), false, false},
                                                               {"v2", "Other", "VST3", native("/NEW/vst3/"), true, true},
                                                               {"c", "CLAP", "Clap", native("/clap"), true, true}}));
    EXPECT_EQ(state->history, plan.old.history);  // future-only keeps every record

    // Here no profile points to the new folder, so one is added with an id made from the plan id.
    // The other profile of the format, y, keeps its first flag but loses the second, which only
    // one profile of a format may hold after the change.
    SavedPlan custom = plan_moving(
        "x", {{"x", "Mine", "Custom", native("/old/VST3"), true, true}, {"y", "Yours", "custom", native("/y"), true, true}});
    auto moved = compute_folder_change_settings(custom, true);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->profiles, (std::vector<DestinationProfile>{
                                   {"x", "Mine", "Custom", native("/old/VST3"), false, false},
                                   {"y", "Yours", "custom", native("/y"), true, false},
                                   {"folder-change-" + std::string(32, 'c'), "VST3", "Custom", native("/new/VST3"), true, true}}));
    EXPECT_EQ(moved->history[0].destination_root, native("/new/VST3"));
    // The relative part keeps its "/" after the system's separator.
    EXPECT_EQ(moved->history[1].destination_root, native("/new/VST3/") + "A/B");
    // t3 is not among the plan's transactions, so its root stays.
    EXPECT_EQ(moved->history[2].destination_root, native("/elsewhere"));

    EXPECT_EQ(compute_folder_change_settings(plan_moving("gone", {}), true), fail(std::string("The original folder is missing.")));
    // Once t3 is listed as moving, its root outside the old folder has no place below the new one,
    // and the whole computation fails instead of skipping the record.
    SavedPlan escaped = plan_moving("x", {{"x", "Mine", "Custom", native("/old/VST3"), true, true}});
    escaped.transactions.push_back("t3");
    EXPECT_EQ(compute_folder_change_settings(escaped, true), fail(std::string("A recorded install left the original folder.")));
}

TEST(FolderChangeMetadata, SizeLimitAndFingerprints) {
    test::TempDir dir;
    // An empty JSON array padded with spaces to exactly the limit still loads, and one more byte
    // is refused, so the limit itself is allowed. No history file is written here, and loading
    // accepts that.
    std::string exact(kFolderChangeMetadataLimit, ' ');
    exact[0] = '[';
    exact[1] = ']';
    test::write_file(dir / "app" / "destinations.json", exact);
    auto loaded = load_folder_change_settings(dir / "app");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->profiles.empty());
    test::write_file(dir / "app" / "destinations.json", exact + " ");
    EXPECT_EQ(load_folder_change_settings(dir / "app"), fail(std::string(kMetadataTooLarge)));

    test::write_file(dir / "f.dll", "abc");
    MoveFile file{"f.dll", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
    EXPECT_TRUE(file_matches_move_file(dir / "f.dll", file));
    MoveFile upper = file;
    // The digest comparison respects letter case, so a recorded digest has to be in lower case.
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(file_matches_move_file(dir / "f.dll", upper));
    // The link leads to a file that would match, so the refusal comes from the link and not from
    // its content.
    stdfs::create_symlink(dir / "f.dll", dir / "link.dll");
    // The component guard looks at the last component too, before the file's own attributes.
    EXPECT_EQ(hash_folder_change_file(dir / "link.dll"),
              fail("A link or junction is not a supported folder-change target: " + (dir / "link.dll").string()));
    EXPECT_EQ(hash_folder_change_file(dir / "app"), fail("Only regular recorded files can move: " + (dir / "app").string()));
}

// A run's memo never hides a change that left a trace: a new time, a new file at the name, or a
// rewrite within the time a clock tick could hide.
TEST(FolderChangeMetadata, MemoRehashesAChangedFile) {
    enum class Change { RewrittenWithNewTime, ReplacedKeepingSizeAndTime, RewrittenSoonKeepingSizeAndTime };
    const struct {
        const char* name;
        bool settled;  // written long before the first hash
        Change change;
    } cases[] = {
        {"rewritten in place", true, Change::RewrittenWithNewTime},
        {"replaced by a file of the same size and time", true, Change::ReplacedKeepingSizeAndTime},
        {"rewritten just after it was written, time put back", false, Change::RewrittenSoonKeepingSizeAndTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const stdfs::path path = dir / "f.dll";
        test::write_file(path, "abc");
        // Moves the write time an hour back, so the memo has no reason to distrust the first hash
        // for being too close to the write. The case left unsettled relies on that distrust.
        if (c.settled) stdfs::last_write_time(path, stdfs::last_write_time(path) - std::chrono::hours(1));
        // Read after the shift, so the cases that put the time back restore exactly what the first
        // hash saw.
        const auto time = stdfs::last_write_time(path);
        HashMemo memo;
        auto first = hash_folder_change_file(path, &memo);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->sha256, sha256_hex("abc"));
        switch (c.change) {
            case Change::RewrittenWithNewTime:
                // "abd" has the same three bytes of length as "abc", so the size cannot give the
                // change away in these cases; here the new write time does.
                test::write_file(path, "abd");
                break;
            case Change::ReplacedKeepingSizeAndTime:
                // Size and time both equal the old ones, and only the fact that another file now
                // has the name shows the change.
                test::write_file(dir / "g.dll", "abd");
                stdfs::last_write_time(dir / "g.dll", time);
                stdfs::rename(dir / "g.dll", path);
                break;
            case Change::RewrittenSoonKeepingSizeAndTime:
                // Name, size and write time all match the first hash. The second result is right
                // only if a hash taken so soon after the write is not reused.
                test::write_file(path, "abd");
                stdfs::last_write_time(path, time);
                break;
        }
        auto second = hash_folder_change_file(path, &memo);
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(second->sha256, sha256_hex("abd"));
        EXPECT_EQ(second->size, 3u);
    }
}

TEST(SavedPlans, IdSyntaxAgeAndIdentity) {
    test::TempDir dir;
    // An id is 32 hex digits: these are one too short, one too long, and two of the right length
    // with a last character that is not a hex digit.
    for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string(31, 'a') + "-"})
        EXPECT_EQ(saved_folder_change_plan_path(dir.path(), bad),
                  fail(std::string("The folder-change preview is invalid. Preview the change again."))) << bad;
    SavedPlan plan;
    plan.summary.plan_id = std::string(32, 'a');
    // The current time is passed in, so the age is exact: at 10900 the plan is 900 old and still
    // loads, at 10901 it is 901 old and has expired.
    plan.created_at = 10000;
    ASSERT_TRUE(write_saved_folder_change_plan(dir.path(), plan));
    EXPECT_TRUE(load_saved_folder_change_plan(dir.path(), plan.summary.plan_id, 10900));
    EXPECT_EQ(load_saved_folder_change_plan(dir.path(), plan.summary.plan_id, 10901),
              fail(std::string("This preview expired. Preview the folder change again.")));
    // A plan dated ahead of the clock never ages, so it counts as expired.
    EXPECT_TRUE(load_saved_folder_change_plan(dir.path(), plan.summary.plan_id, 10000));
    for (std::uint64_t now : {std::uint64_t{9999}, std::uint64_t{5}})
        EXPECT_EQ(load_saved_folder_change_plan(dir.path(), plan.summary.plan_id, now),
                  fail(std::string("This preview expired. Preview the folder change again."))) << now;
    // A file named by the id in capitals holds the plan of the lower-case id; on Windows, whose
    // names ignore letter case, that name leads to the plan's own file already.
    const stdfs::path upper = dir / "folder-change-plans" / (std::string(32, 'A') + ".json");
    // Where names ignore case the upper-case path already exists, and copying the file onto itself
    // would fail.
    if (!stdfs::exists(upper)) stdfs::copy_file(dir / "folder-change-plans" / (plan.summary.plan_id + ".json"), upper);
    // Capitals pass the id syntax, and the time equals the creation time, so neither check can
    // cause this error. It comes from comparing the requested id with the one stored in the file.
    EXPECT_EQ(load_saved_folder_change_plan(dir.path(), std::string(32, 'A'), 10000),
              fail(std::string("Folder preview identity mismatch.")));
}

}  // namespace
}  // namespace kb::folder_change
