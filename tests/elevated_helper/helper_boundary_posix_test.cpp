// The helper's boundary, attacked as another process of the same user would: the helper runs
// as root, app data belongs to an unprivileged user, the application side runs as that user,
// and what else that user writes into app data (a planted journal, an edited plan, a request
// written back) makes the helper touch nothing outside the plan the application previewed.
// Only root can set this up; elsewhere the tests are skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "elevated_helper/helper_fixture.hpp"
#include "elevated_helper/helper_handover.hpp"
#include "elevated_helper/helper_records.hpp"
#include "elevated_helper/request_execution.hpp"
#include "folder_change/fault_points.hpp"
#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "folder_change/folder_change_recovery.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "model/folder_change_json.hpp"
#include "support/driver_session.hpp"
#include "support/helper_roots.hpp"
#include "support/move_fixture.hpp"
#include "support/subprocess.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using test::MoveFixture;

constexpr unsigned kUser = 65534;  // the unprivileged user the driver runs as

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds patience = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return predicate();
}

// A child that stands in for the application process: the session lives as long as it does.
struct StandInApplication {
    pid_t pid = -1;
    StandInApplication() {
        const char* argv[] = {"/bin/sleep", "120", nullptr};
        ::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), nullptr);
    }
    ~StandInApplication() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// A helper session of the real program, run as root (this process's user) for the app data in
// `roaming`, ended when the object goes.
class RootHelperSession {
public:
    RootHelperSession(const stdfs::path& roaming, const std::map<std::string, std::string>& program_files)
        : requests_(roaming / "com.kestrelbloom.manager" / "elevation-requests") {
        HelperHandover handover{test::kTestSecret, program_files};
        handover.environment["APPDATA"] = roaming.string();
        const std::string input = encode_helper_handover(handover);
        const std::string pid = std::to_string(application_.pid);
        outcome_ = std::async(std::launch::async, [input, pid] {
            return test::run_process(test::built_program("kestrelbloom"),
                                     {"--elevated-install-session", test::kTestSession, pid}, input);
        });
        const auto heartbeat = requests_ / (test::kTestSession + ".heartbeat");
        started_ = eventually([&] { return stdfs::exists(heartbeat); });
    }
    ~RootHelperSession() {
        ::kill(application_.pid, SIGTERM);
        outcome_.wait();
    }
    bool started() const { return started_; }

    // Writes the signed request as the user's application would, and waits for its answer: the
    // result, or null when the helper refused the file (renamed to ".request.rejected").
    Json run(ElevatedHelperRequest request) {
        request.authTag = compute_request_auth_tag(request, test::kTestSecret).value();
        const std::string bytes = serialize_elevated_helper_request(request).value();
        return run_bytes(request.requestId, bytes);
    }
    Json run_bytes(const std::string& request_id, const std::string& bytes) {
        const auto name = test::kTestSession + "-" + request_id;
        const auto temporary = requests_ / (name + ".request.json.tmp");
        test::write_file(temporary, bytes);
        EXPECT_EQ(::lchown(temporary.c_str(), kUser, kUser), 0);
        stdfs::rename(temporary, requests_ / (name + ".request.json"));
        const auto result = requests_ / (name + ".result.json");
        const auto rejected = requests_ / (name + ".request.rejected");
        EXPECT_TRUE(eventually([&] { return stdfs::exists(result) || stdfs::exists(rejected); })) << name;
        if (!stdfs::exists(result)) return nullptr;
        Json answer = Json::parse(test::read_file(result));
        // The application accepts the result and clears the request's files away.
        stdfs::remove(result);
        return answer;
    }

private:
    stdfs::path requests_;
    StandInApplication application_;
    std::future<test::ProcessOutcome> outcome_;
    bool started_ = false;
};

ElevatedHelperRequest removal_request(const std::string& request_id, HelperRemoval removal) {
    return ElevatedHelperRequest{1, test::kTestSession, request_id, sys::unix_time_seconds().value(), "", {},
                                 std::move(removal)};
}

// Every entry at or below `root` that does not belong to the user.
std::vector<std::string> not_owned_by_user(const stdfs::path& root) {
    std::vector<std::string> found;
    auto check = [&](const stdfs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && (info.st_uid != kUser || info.st_gid != kUser))
            found.push_back(path.lexically_relative(root).string());
    };
    check(root);
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) check(entry.path());
    return found;
}

std::vector<std::string> user_environment(const MoveFixture& fx, const std::map<std::string, std::string>& program_files) {
    std::vector<std::string> environment{"HOME=" + fx.root().string(), "XDG_DATA_HOME=" + (fx.root() / "appdata").string(),
                                         "XDG_CONFIG_HOME=" + (fx.root() / "config").string()};
    for (const auto& [name, value] : program_files) environment.push_back(name + "=" + value);
    return environment;
}

// A genuine move of the saved plan, run by a child process that ends once the move's new
// settings are written, as a crash there would: its journal stays behind.
bool interrupt_move_once_settings_written(const stdfs::path& app_data, const std::string& plan_id) {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        folder_change::set_fault_point_hook([](std::string_view name) -> std::optional<std::string> {
            if (name == "settings-written") ::_exit(42);
            return std::nullopt;
        });
        auto held = acquire_plugin_mutation_lock(app_data);
        (void)folder_change::apply_folder_change_plan(app_data, plan_id, "move-managed", true, {true});
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

// The user's plug-in folder moves into a folder of the protected root `Program Files (x86)`,
// which only root may write. The preview is made by the application run as the user.
class UserMove : public ::testing::Test {
protected:
    MoveFixture fx;
    stdfs::path protected_root = fx.root() / "Program Files (x86)";
    stdfs::path protected_destination = protected_root / "Common Files" / "VST3";
    std::map<std::string, std::string> program_files{{"ProgramFiles(x86)", protected_root.string()}};
    std::optional<test::ScopedHelperRoot> helper_root;

    void SetUp() override {
        if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the helper elevated beside an unprivileged user";
        test::give_to_unprivileged_user(fx.root());
        stdfs::create_directories(protected_destination);
        stdfs::create_directories(protected_root / "Common Files" / "CLAP");
        helper_root.emplace(protected_root);
    }

    // The application's preview: the plan's summary with its digest.
    Json preview(const stdfs::path& destination) {
        auto run = test::run_unprivileged_driver(
            {{{"id", 1}, {"cmd", "preview_folder_change"}, {"args", {{"profileId", "vst3-main"}, {"newPath", destination.string()}}}}},
            user_environment(fx, program_files));
        EXPECT_TRUE(run.answers[1].contains("ok")) << run.answers[1].dump() << run.err;
        return run.answers[1]["ok"];
    }

    Json load_as_user(const std::string& command) {
        auto run = test::run_unprivileged_driver({{{"id", 1}, {"cmd", command}}}, user_environment(fx, program_files));
        return run.answers[1];
    }

    stdfs::path plan_file(const std::string& plan_id) const {
        return fx.app_data() / "folder-change-plans" / (plan_id + ".json");
    }
};

TEST_F(UserMove, ThePreviewedPlanMovesAndEveryFileTheHelperMadeInAppDataIsTheUsers) {
    Json plan = preview(protected_destination);
    const std::string plan_id = plan["plan_id"];
    ASSERT_EQ(plan["plan_sha256"].get<std::string>().size(), 64u) << plan.dump();
    EXPECT_TRUE(plan["can_move"].get<bool>()) << plan.dump();

    RootHelperSession helper(fx.root() / "appdata", program_files);
    ASSERT_TRUE(helper.started());
    Json answer = helper.run(removal_request("move-1", FolderChangeRemoval{plan_id, plan["plan_sha256"]}));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["status"], "completed") << answer.dump();
    EXPECT_EQ(MoveFixture::files_below(protected_destination), MoveFixture::managed_files());
    EXPECT_EQ(MoveFixture::files_below(fx.old_folder()), MoveFixture::loose_files());

    // The lock, the records, the heartbeat: nothing in app data is root's, so the application
    // goes on loading as its user.
    EXPECT_EQ(not_owned_by_user(fx.app_data()), std::vector<std::string>{});
    EXPECT_TRUE(load_as_user("load_install_history").contains("ok")) << load_as_user("load_install_history").dump();
    Json profiles = load_as_user("load_destination_profiles");
    ASSERT_TRUE(profiles.contains("ok")) << profiles.dump();
}

TEST_F(UserMove, APlanEditedAfterItsPreviewIsNotApplied) {
    Json plan = preview(protected_destination);
    const std::string plan_id = plan["plan_id"];
    // Another process of the user points the saved plan at another protected folder.
    const stdfs::path other = protected_root / "Common Files" / "CLAP";
    std::string text = test::read_file(plan_file(plan_id));
    const std::string from = Json(stdfs::canonical(protected_destination).string()).dump();
    const std::string to = Json(stdfs::canonical(other).string()).dump();
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    test::write_file(plan_file(plan_id), text);
    ASSERT_EQ(::lchown(plan_file(plan_id).c_str(), kUser, kUser), 0);

    RootHelperSession helper(fx.root() / "appdata", program_files);
    ASSERT_TRUE(helper.started());
    Json answer = helper.run(removal_request("edited-1", FolderChangeRemoval{plan_id, plan["plan_sha256"]}));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["status"], "failed");
    EXPECT_EQ(answer["error"], std::string(folder_change::kPlanChangedAfterPreview));
    EXPECT_TRUE(MoveFixture::files_below(other).empty());
    EXPECT_TRUE(MoveFixture::files_below(protected_destination).empty());
    EXPECT_EQ(MoveFixture::files_below(fx.old_folder()).size(),
              MoveFixture::managed_files().size() + MoveFixture::loose_files().size());

    // A request that names no digest is refused the same way, before any file is read.
    Json unnamed = helper.run(removal_request("unnamed-1", FolderChangeRemoval{plan_id, std::nullopt}));
    ASSERT_TRUE(unnamed.is_object());
    EXPECT_EQ(unnamed["error"],
              "The folder change request does not name the plan that was previewed. Preview the folder change again.");
    EXPECT_EQ(not_owned_by_user(fx.app_data()), std::vector<std::string>{});
}

// Another vendor's folder under Program Files, root's, and a genuine move of it interrupted
// once its new settings were written: the journal made with the program itself in a scratch
// app data. The user's process copies that app data over the user's own, marks the move as
// committed (so that a recovery would delete the originals) and waits for the next request.
TEST_F(UserMove, AJournalPlantedInAppDataIsTouchedByNobodyElevated) {
    Json plan = preview(protected_destination);
    const std::string plan_id = plan["plan_id"];

    MoveFixture scratch;
    const std::string vendor_root = (scratch.root() / "plugins").string();
    {
        auto scratch_plan = [&] {
            auto lock = acquire_plugin_mutation_lock(scratch.app_data());
            return folder_change::preview_and_save_folder_change(scratch.app_data(), "vst3-main",
                                                                 scratch.new_folder().string(), {true});
        }();
        ASSERT_TRUE(scratch_plan) << scratch_plan.error();
        ASSERT_TRUE(interrupt_move_once_settings_written(scratch.app_data(), scratch_plan->plan_id));
    }
    const auto victims = MoveFixture::files_below(scratch.old_folder());
    ASSERT_GT(victims.size(), MoveFixture::loose_files().size());
    ASSERT_TRUE(stdfs::exists(folder_change::journal_path(scratch.app_data())));

    stdfs::copy(scratch.app_data(), fx.app_data(), stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
    auto journal = parse_folder_change_journal(test::read_file(folder_change::journal_path(fx.app_data()))).value();
    ASSERT_EQ(journal.phase, "metadata");
    journal.phase = "committed";
    test::write_file(folder_change::journal_path(fx.app_data()), serialize_folder_change_journal_pretty(journal));
    test::give_to_unprivileged_user(fx.app_data());
    const std::string planted = test::read_file(folder_change::journal_path(fx.app_data()));

    auto both_roots = program_files;
    both_roots["ProgramFiles"] = vendor_root;
    const test::ScopedHelperRoot vendor_helper_root(vendor_root);
    const test::ScopedHelperRoot vendor_moved_root(scratch.root() / "moved");
    RootHelperSession helper(fx.root() / "appdata", both_roots);
    ASSERT_TRUE(helper.started());
    // The application's own request for its own plan: the planted journal is not that plan.
    Json answer = helper.run(removal_request("own-plan", FolderChangeRemoval{plan_id, plan["plan_sha256"]}));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["status"], "failed");
    EXPECT_EQ(answer["error"], std::string(folder_change::kForeignJournal));
    // A request that names the planted plan by id without its digest, or with the digest of
    // the user's own plan, ties the journal to nothing the application previewed.
    const std::string scratch_plan_id = parse_folder_change_journal(planted).value().plan.summary.plan_id;
    Json foreign = helper.run(removal_request("planted-plan", FolderChangeRemoval{scratch_plan_id, plan["plan_sha256"]}));
    ASSERT_TRUE(foreign.is_object());
    EXPECT_EQ(foreign["error"], std::string(folder_change::kForeignJournal));

    // Named by its own plan's digest, as the application's finish road names an interrupted move,
    // it is still a move this helper never started: nothing is finished.
    Json own_digest = helper.run(removal_request(
        "planted-digest", FolderChangeRemoval{scratch_plan_id, folder_change::saved_plan_digest(journal.plan)}));
    ASSERT_TRUE(own_digest.is_object());
    EXPECT_EQ(own_digest["error"], std::string(folder_change::kJournalNotStartedByHelper));

    EXPECT_EQ(MoveFixture::files_below(scratch.old_folder()), victims);
    EXPECT_EQ(test::read_file(folder_change::journal_path(fx.app_data())), planted);
    EXPECT_TRUE(MoveFixture::files_below(protected_destination).empty());
    EXPECT_EQ(MoveFixture::files_below(fx.old_folder()).size(),
              MoveFixture::managed_files().size() + MoveFixture::loose_files().size());
}

// Another process of the user copies a plan that the program saved for a root-owned folder (a
// stand-in for another user's or root's plug-ins) into app data, with the settings it was made
// from, and a request names it with its own digest, as the application's finish road once did.
TEST_F(UserMove, APlantedPlanMovesNothingOutOfAFolderThatIsNeitherProtectedNorTheUsers) {
    MoveFixture scratch;
    auto scratch_plan = [&] {
        auto lock = acquire_plugin_mutation_lock(scratch.app_data());
        return folder_change::preview_and_save_reviewed_folder_change(scratch.app_data(), "vst3-main",
                                                                      protected_destination.string(), {true});
    }();
    ASSERT_TRUE(scratch_plan) << scratch_plan.error();
    const auto victims = MoveFixture::files_below(scratch.old_folder());
    stdfs::copy(scratch.app_data(), fx.app_data(), stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
    test::give_to_unprivileged_user(fx.app_data());

    RootHelperSession helper(fx.root() / "appdata", program_files);
    ASSERT_TRUE(helper.started());
    Json answer = helper.run(removal_request(
        "planted-plan", FolderChangeRemoval{scratch_plan->summary.plan_id, scratch_plan->plan_sha256}));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["status"], "failed");
    EXPECT_EQ(answer["error"], std::string(kFolderOfAnotherUser));
    EXPECT_EQ(MoveFixture::files_below(scratch.old_folder()), victims);
    EXPECT_TRUE(MoveFixture::files_below(protected_destination).empty());
}

// The user's own move into the protected folder, interrupted once its new settings were written
// and marked committed, so that finishing it deletes the originals. Named by its own digest, it
// is finished only once the helper's own record says the helper started it.
TEST_F(UserMove, OnlyAnInterruptedMoveTheHelperRecordedIsFinished) {
    auto plan = [&] {
        auto lock = acquire_plugin_mutation_lock(fx.app_data());
        return folder_change::preview_and_save_reviewed_folder_change(fx.app_data(), "vst3-main",
                                                                      protected_destination.string(), {true});
    }();
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_TRUE(interrupt_move_once_settings_written(fx.app_data(), plan->summary.plan_id));
    auto journal = parse_folder_change_journal(test::read_file(folder_change::journal_path(fx.app_data()))).value();
    journal.phase = "committed";
    test::write_file(folder_change::journal_path(fx.app_data()), serialize_folder_change_journal_pretty(journal));
    test::give_to_unprivileged_user(fx.app_data());
    const auto originals = MoveFixture::files_below(fx.old_folder());
    const FolderChangeRemoval finish{plan->summary.plan_id, plan->plan_sha256};

    RootHelperSession helper(fx.root() / "appdata", program_files);
    ASSERT_TRUE(helper.started());
    Json refused = helper.run(removal_request("finish-unrecorded", finish));
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused["error"], std::string(folder_change::kJournalNotStartedByHelper));
    EXPECT_EQ(MoveFixture::files_below(fx.old_folder()), originals);
    EXPECT_TRUE(stdfs::exists(folder_change::journal_path(fx.app_data())));

    // The record a helper writes before it starts a move, as a helper stopped half way leaves it.
    const fs::Owner user{kUser};
    const HelperFolderChangeRecord record{plan->summary.plan_id, plan->plan_sha256, plan->summary.source_path,
                                          plan->summary.destination_path};
    ASSERT_TRUE(write_helper_folder_change_record(user, stdfs::canonical(fx.app_data()), record));
    Json finished = helper.run(removal_request("finish-recorded", finish));
    ASSERT_TRUE(finished.is_object());
    EXPECT_EQ(finished["status"], "completed") << finished.dump();
    EXPECT_EQ(MoveFixture::files_below(protected_destination), MoveFixture::managed_files());
    EXPECT_EQ(MoveFixture::files_below(fx.old_folder()), MoveFixture::loose_files());
    EXPECT_FALSE(stdfs::exists(folder_change::journal_path(fx.app_data())));
    EXPECT_EQ(read_helper_folder_change_record(user, stdfs::canonical(fx.app_data())).value(), std::nullopt);
}

// The fixture's app data moved to where the helper names it: in a roaming folder, returned.
stdfs::path moved_to_roaming(const test::HelperFixture& f) {
    const auto roaming = f.root() / "roaming";
    stdfs::create_directories(roaming);
    stdfs::rename(f.app_data(), roaming / "com.kestrelbloom.manager");
    return roaming;
}

// The application, started with ProgramFiles naming a root-owned stand-in for a system
// configuration folder (in its environment and in what it hands over), asks for installs into
// it, and into a protected root itself: the helper's roots are its own setting's.
TEST(HelperServedRequests, ProtectedRootsComeFromTheHelpersOwnSettingAlone) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the helper elevated beside an unprivileged user";
    test::HelperFixture f;
    const auto roaming = moved_to_roaming(f);
    const auto app_data = roaming / "com.kestrelbloom.manager";
    test::give_to_unprivileged_user(roaming);
    const auto configuration = f.root() / "configuration";
    test::write_file(configuration / "sudoers", "root only");
    const auto before = test::InstallFixture::snapshot(configuration);
    test::ScopedEnv environment("ProgramFiles", configuration.string());

    RootHelperSession helper(roaming, {{"ProgramFiles", configuration.string()}});
    ASSERT_TRUE(helper.started());
    const struct {
        std::string id;
        stdfs::path destination;
        std::string sentence;
    } cases[] = {
        {"into-configuration", configuration, "Elevated helper destination is outside protected plugin folders."},
        {"into-the-root", f.root() / "Program Files", "Choose a plugin folder, not a Windows or Program Files system directory."},
    };
    for (const auto& c : cases) {
        auto operation = f.operation();
        operation.targets[0].sourceRoot = (app_data / "staging" / "extracted" / "pkg-1").string();
        operation.targets[0].destinationRoot = c.destination.string();
        Json answer = helper.run(ElevatedHelperRequest{1, test::kTestSession, c.id, sys::unix_time_seconds().value(), "",
                                                       {operation}, std::nullopt});
        ASSERT_TRUE(answer.is_object()) << c.id;
        EXPECT_EQ(answer["error"], c.sentence) << c.id;
    }
    EXPECT_EQ(test::InstallFixture::snapshot(configuration), before);
    EXPECT_EQ(test::names_in(f.root() / "Program Files"), std::vector<std::string>{});
}

// An install into a protected folder in a fresh app data, and the same signed request written
// back after the application accepted its answer.
TEST(HelperServedRequests, ACapturedRequestWrittenBackRunsOnceAndTheFreshAppDataStaysTheUsers) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the helper elevated beside an unprivileged user";
    test::HelperFixture f;
    const auto roaming = moved_to_roaming(f);
    const auto app_data = roaming / "com.kestrelbloom.manager";
    stdfs::remove_all(app_data / "elevation-requests");
    ASSERT_FALSE(stdfs::exists(app_data / "plugin-mutation.lock"));
    test::give_to_unprivileged_user(roaming);
    stdfs::create_directories(f.protected_destination());

    RootHelperSession helper(roaming, {{"ProgramFiles", (f.root() / "Program Files").string()}});
    ASSERT_TRUE(helper.started());
    auto operation = f.operation();
    operation.targets[0].sourceRoot = (app_data / "staging" / "extracted" / "pkg-1").string();
    ElevatedHelperRequest request{1, test::kTestSession, "install-1", sys::unix_time_seconds().value(), "", {operation},
                                  std::nullopt};
    request.authTag = compute_request_auth_tag(request, test::kTestSecret).value();
    const std::string captured = serialize_elevated_helper_request(request).value();

    Json answer = helper.run_bytes("install-1", captured);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["status"], "completed") << answer.dump();
    EXPECT_EQ(not_owned_by_user(app_data), std::vector<std::string>{});
    auto history = [&] {
        return test::run_unprivileged_driver({{{"id", 1}, {"cmd", "load_install_history"}}},
                                             {"HOME=" + roaming.string(), "XDG_DATA_HOME=" + roaming.string(),
                                              "XDG_CONFIG_HOME=" + (roaming / "config").string()})
            .answers[1];
    };
    Json first = history();
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    ASSERT_EQ(first["ok"].size(), 1u);

    // Written back: refused before the claim, nothing installed or recorded again.
    EXPECT_TRUE(helper.run_bytes("install-1", captured).is_null());
    Json second = history();
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    EXPECT_EQ(second["ok"].size(), 1u);
    EXPECT_EQ(not_owned_by_user(app_data), std::vector<std::string>{});
}

}  // namespace
}  // namespace kb
