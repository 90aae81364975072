// The helper's boundary, attacked as another process of the same user would: the helper runs
// as root, app data belongs to an unprivileged user, the application side runs as that user,
// and what else that user writes into app data (a planted journal, an edited plan, a request
// written back) makes the helper touch nothing outside the plan the application previewed.
// Only root can set this up; elsewhere the tests are skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "elevated_helper/helper_fixture.hpp"
#include "elevated_helper/helper_handover.hpp"
#include "elevated_helper/helper_records.hpp"
#include "elevated_helper/request_execution.hpp"
#include "elevated_helper/user_process_posix.hpp"
#include "folder_change/fault_points.hpp"
#include "folder_change/folder_change_apply.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "folder_change/folder_change_recovery.hpp"
#include "folder_change/folder_change_settings.hpp"
#include "model/folder_change_json.hpp"
#include "package_backups/package_backup_store.hpp"
#include "platform/sha256.hpp"
#include "support/driver_session.hpp"
#include "support/helper_roots.hpp"
#include "support/move_fixture.hpp"
#include "support/subprocess.hpp"
#include "support/zip_writer.hpp"
#include "transaction/install_history.hpp"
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
    explicit StandInApplication(const char* seconds = "120") {
        const char* argv[] = {"/bin/sleep", seconds, nullptr};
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
                                     {"--elevated-install-session", test::kTestSession, pid}, input, {test::asked_by(kUser)});
        });
        const auto heartbeat = requests_ / (test::kTestSession + ".heartbeat");
        started_ = eventually([&] { return stdfs::exists(heartbeat); });
    }
    ~RootHelperSession() {
        ::kill(application_.pid, SIGTERM);
        outcome_.wait();
    }
    bool started() const { return started_; }
    // The user moved the requests folder along with its app data.
    void requests_moved_to(const stdfs::path& folder) { requests_ = folder; }

    // Writes the signed request as the user's application would, and waits for its answer: the
    // result, or null when the helper refused the file (renamed to ".request.rejected").
    Json run(ElevatedHelperRequest request) {
        request.authTag = compute_request_auth_tag(request, test::kTestSecret).value();
        const std::string bytes = serialize_elevated_helper_request(request).value();
        return run_bytes(request.requestId, bytes);
    }
    Json run_bytes(const std::string& request_id, const std::string& bytes) {
        post_bytes(request_id, bytes);
        return answer_to(request_id);
    }
    void post(ElevatedHelperRequest request) {
        request.authTag = compute_request_auth_tag(request, test::kTestSecret).value();
        post_bytes(request.requestId, serialize_elevated_helper_request(request).value());
    }
    void post_bytes(const std::string& request_id, const std::string& bytes) {
        const auto name = test::kTestSession + "-" + request_id;
        const auto temporary = requests_ / (name + ".request.json.tmp");
        test::write_file(temporary, bytes);
        EXPECT_EQ(::lchown(temporary.c_str(), kUser, kUser), 0);
        stdfs::rename(temporary, requests_ / (name + ".request.json"));
    }
    Json answer_to(const std::string& request_id) {
        const auto name = test::kTestSession + "-" + request_id;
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

// Every entry at or below `root` with its owner and, for a file, its content: what a tree of
// root's looks like, to see that the helper changed nothing in it.
std::map<std::string, std::string> owners_and_contents(const stdfs::path& root) {
    std::map<std::string, std::string> seen;
    auto look = [&](const stdfs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return;
        std::string entry = std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
        if (S_ISREG(info.st_mode)) entry += " " + test::read_file(path);
        seen[path.lexically_relative(root).string()] = entry;
    };
    look(root);
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) look(entry.path());
    return seen;
}

// The fixture's app data moved to the place the helper is pointed at (in "roaming") and given
// to the user; its new path.
stdfs::path app_data_of_the_user(const test::HelperFixture& f) {
    const auto app_data = f.root() / "roaming" / "com.kestrelbloom.manager";
    stdfs::create_directories(app_data.parent_path());
    stdfs::rename(f.app_data(), app_data);
    test::give_to_unprivileged_user(app_data.parent_path());
    return app_data;
}

// A stand-in for a system configuration folder: root's, with files only root may read.
void make_system_folder(const stdfs::path& folder) {
    stdfs::create_directories(folder / "sudoers.d");
    test::write_file(folder / "passwd", "root:x:0:0::/root:/bin/sh\n");
    test::write_file(folder / "shadow", "root:$6$secret:19000::::::\n");
    test::write_file(folder / "sudoers.d" / "admins", "%admin ALL=(ALL) ALL\n");
    ::chmod((folder / "shadow").c_str(), 0600);
}

// The app data the helper is pointed at is not the user's own folder: it is reached through a
// link the user put in place before the helper started, or it is root's. The session ends at
// once and hands nothing over. The application stand-in lives two seconds, so a helper that
// served anyway ends by itself.
TEST(HelperGround, AppDataThroughALinkOrOfAnotherUserEndsTheSessionAndIsLeftAlone) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the helper elevated beside an unprivileged user";
    struct Case {
        const char* name;
        // Prepares `roaming` for the user and returns the folder handed over as its place.
        std::function<stdfs::path(const stdfs::path& roaming, const stdfs::path& system)> prepare;
    };
    const std::vector<Case> cases{
        {"the app-data folder is a link",
         [](const stdfs::path& roaming, const stdfs::path& system) {
             stdfs::create_directory_symlink(system / "com.kestrelbloom.manager", roaming / "com.kestrelbloom.manager");
             return roaming;
         }},
        {"the roaming folder above it is a link",
         [](const stdfs::path& roaming, const stdfs::path& system) {
             const stdfs::path linked = roaming / "linked";
             stdfs::create_directory_symlink(system, linked);
             return linked;
         }},
        {"the app-data folder is root's",
         [](const stdfs::path&, const stdfs::path& system) { return system; }},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const stdfs::path roaming = dir / "roaming";
        const stdfs::path system = dir / "system";
        stdfs::create_directories(roaming);
        make_system_folder(system / "com.kestrelbloom.manager");
        const stdfs::path handed_over = c.prepare(roaming, system);
        test::give_to_unprivileged_user(roaming);
        const auto before = owners_and_contents(system);

        StandInApplication application("2");
        HelperHandover handover{test::kTestSecret, {{"APPDATA", handed_over.string()}}};
        auto outcome = test::run_process(test::built_program("kestrelbloom"),
                                         {"--elevated-install-session", test::kTestSession, std::to_string(application.pid)},
                                         encode_helper_handover(handover), {test::asked_by(kUser)});
        EXPECT_EQ(outcome.exit_code, 1) << c.name;
        EXPECT_EQ(owners_and_contents(system), before) << c.name;
    }
}

// After the session opened app data, the user moves it away and puts a link to a tree of
// root's in its place. Requests still come through the requests folder the helper holds, and
// the install's records, the lock and the hand-over walk stay in the folder the helper opened.
TEST(HelperGround, AppDataSwappedForALinkAfterTheStartKeepsEveryWriteInTheHeldFolder) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the helper elevated beside an unprivileged user";
    test::HelperFixture f;
    const auto app_data = app_data_of_the_user(f);
    const auto roaming = app_data.parent_path();
    stdfs::create_directories(f.protected_destination());
    const stdfs::path system = f.root() / "system";
    make_system_folder(system / "com.kestrelbloom.manager");
    stdfs::create_directories(system / "com.kestrelbloom.manager" / "staging" / "extracted");
    const auto before = owners_and_contents(system);

    RootHelperSession helper(roaming, {{"ProgramFiles", (f.root() / "Program Files").string()}});
    ASSERT_TRUE(helper.started());
    const auto moved = roaming / "moved";
    {
        test::UserProcess user([&] {
            if (::rename(app_data.c_str(), moved.c_str()) != 0) return 1;
            return ::symlink((system / "com.kestrelbloom.manager").c_str(), app_data.c_str()) == 0 ? 0 : 2;
        });
        ASSERT_EQ(user.wait(), 0);
    }
    helper.requests_moved_to(moved / "elevation-requests");

    auto operation = f.operation();
    operation.targets[0].sourceRoot = (moved / "staging" / "extracted" / "pkg-1").string();
    Json answer = helper.run(ElevatedHelperRequest{1, test::kTestSession, "install-1", sys::unix_time_seconds().value(), "",
                                                   {operation}, std::nullopt});
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["status"], "completed") << answer.dump();
    EXPECT_EQ(owners_and_contents(system), before);
    EXPECT_EQ(not_owned_by_user(moved), std::vector<std::string>{});
    auto history = read_install_history_file(moved / "install-history.json");
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(history->size(), 1u);
}

// A second name of a file of root's planted under the heartbeat's name before the session
// starts: the helper beats with files of its own and never writes or hands over that file.
TEST(HelperGround, ASecondNameAtTheHeartbeatIsNeverWrittenOrGivenAway) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the helper elevated beside an unprivileged user";
    test::HelperFixture f;
    const auto app_data = app_data_of_the_user(f);
    const auto roaming = app_data.parent_path();
    const stdfs::path system = f.root() / "system";
    make_system_folder(system);
    const auto before = owners_and_contents(system);
    const auto heartbeat = app_data / "elevation-requests" / (test::kTestSession + ".heartbeat");
    for (const auto& name : {heartbeat, stdfs::path(heartbeat.string() + ".tmp")})
        stdfs::create_hard_link(system / "shadow", name);

    RootHelperSession helper(roaming, {{"ProgramFiles", (f.root() / "Program Files").string()}});
    ASSERT_TRUE(helper.started());
    struct stat planted {};
    ASSERT_EQ(::stat((system / "shadow").c_str(), &planted), 0);
    // The first beat has taken the name once it names another file.
    EXPECT_TRUE(eventually([&] {
        struct stat now {};
        return ::lstat(heartbeat.c_str(), &now) == 0 && now.st_ino != planted.st_ino;
    }));
    EXPECT_EQ(owners_and_contents(system), before);
    struct stat beat {};
    ASSERT_EQ(::lstat(heartbeat.c_str(), &beat), 0);
    EXPECT_EQ(beat.st_uid, kUser);
}

using InstalledFiles = std::vector<std::pair<std::string, std::string>>;

// Files installed in a protected folder, their record in app data and a verified restore package
// saved for them: what an undo the user asks of the helper works on. App data is still root's.
struct SavedUndo {
    inline static const std::string kTransaction = std::string(64, 'a');
    struct Places {
        test::TempDir dir;
        stdfs::path roaming = dir / "roaming";
        stdfs::path app_data = roaming / "com.kestrelbloom.manager";
        stdfs::path program_files = dir / "Program Files";
        stdfs::path destination = program_files / "Common Files" / "VST3";
    } places;
    test::ScopedHelperRoot helper_root{places.program_files};
    InstallationRecord record;
    std::string package;
    std::string digest;

    explicit SavedUndo(const InstalledFiles& installed) {
        const auto& app_data = places.app_data;
        stdfs::create_directories(app_data / "elevation-requests");
        stdfs::create_directories(app_data / "staging");
        std::vector<test::ZipFixtureEntry> entries;
        for (const auto& [relative, bytes] : installed) {
            test::write_file(places.destination / relative, bytes);
            entries.push_back(test::zip_file(relative, bytes));
            record.copied.push_back(relative);
        }
        record.transaction_id = kTransaction;
        record.plugin_id = "vintage-delay";
        record.plugin_name = "Vintage Delay";
        record.created_at = 1700000000;
        record.destination_root = places.destination.string();
        record.conflict_policy = "skip";
        record.status = "completed";
        EXPECT_TRUE(save_install_history(app_data / "install-history.json", {record}));
        package = test::make_zip(entries);
        digest = sha256_hex(package);
        const auto staged = app_data / "staging" / (digest + "-package.zip");
        test::write_file(staged, package);
        EXPECT_TRUE(store_package_backup(app_data, "vintage-delay", "Vintage Delay", digest, staged));
        stdfs::remove(staged);
    }
};

// An undo the user asked for in a protected folder: once the check has staged the restore
// package, another process of the user renames a history over the checked one whose record
// of the same id names another vendor's file. The helper removes what it checked, never that
// file.
TEST(HelperGround, AnUndoRemovesOnlyTheFilesItCheckedWhenTheHistoryIsSwappedMidway) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the helper elevated beside an unprivileged user";
    const std::string transaction = SavedUndo::kTransaction;
    const std::string other_vendor = "Other Vendor.vst3";
    // Large enough that the check is still hashing when the swap lands.
    const InstalledFiles installed{
        {"Synth.vst3/Contents/x86_64-win/Synth.vst3", std::string(8 << 20, 's')}, {"Synth.vst3/desc.txt", "hello"}};
    constexpr int kRounds = 4;
    int other_vendor_lost = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SavedUndo saved(installed);
        const auto& [dir, roaming, app_data, program_files, destination] = saved.places;
        const std::string& digest = saved.digest;
        test::write_file(destination / other_vendor, "another vendor's plug-in");
        ::chmod((destination / other_vendor).c_str(), 0600);
        InstallationRecord swapped = saved.record;
        swapped.copied = {other_vendor};
        ASSERT_TRUE(save_install_history(app_data / "swapped-history.json", {swapped}));
        test::give_to_unprivileged_user(roaming);

        RootHelperSession helper(roaming, {{"ProgramFiles", program_files.string()}});
        ASSERT_TRUE(helper.started());
        const auto staging = app_data / "staging";
        test::UserProcess racer([&] {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            for (;;) {
                for (const auto& entry : stdfs::directory_iterator(staging))
                    if (entry.path().filename().string().starts_with(digest))
                        return ::rename((app_data / "swapped-history.json").c_str(),
                                        (app_data / "install-history.json").c_str()) == 0 ? 0 : 2;
                if (std::chrono::steady_clock::now() > deadline) return 1;
            }
        });
        Json answer = helper.run(removal_request("undo-" + std::to_string(round), UndoRemoval{transaction, digest}));
        EXPECT_EQ(racer.wait(), 0) << "round " << round;
        ASSERT_TRUE(answer.is_object()) << "round " << round;
        EXPECT_EQ(answer["status"], "completed") << "round " << round << " " << answer.dump();
        if (!stdfs::exists(destination / other_vendor) ||
            test::read_file(destination / other_vendor) != "another vendor's plug-in")
            ++other_vendor_lost;
        for (const auto& [relative, bytes] : installed)
            EXPECT_FALSE(stdfs::exists(destination / relative)) << "round " << round << " " << relative;
    }
    EXPECT_EQ(other_vendor_lost, 0) << "of " << kRounds << " rounds";
}

// An undo the user asked for: while the check compares the saved restore package with a copy
// the user staged under its name (the same but for its last byte), another process of the user
// renames app data away and puts a link to a tree of root's in its place. The helper stages the
// package in the app-data folder it holds, and makes nothing in that tree.
TEST(HelperGround, AnUndoStagesItsRestorePackageOnlyInTheHeldAppDataWhenItIsSwappedForALinkMidway) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the helper elevated beside an unprivileged user";
    // Large enough that the comparison is still reading when the swap lands.
    const InstalledFiles installed{{"Synth.vst3/Contents/x86_64-win/Synth.vst3", std::string(8 << 20, 's')},
                                   {"Synth.vst3/desc.txt", "hello"}};
    SavedUndo saved(installed);
    const auto& [dir, roaming, app_data, program_files, destination] = saved.places;
    const auto moved = roaming / "moved";
    const auto stand_in = dir / "system" / "com.kestrelbloom.manager";
    make_system_folder(stand_in);
    stdfs::create_directories(stand_in / "staging");
    const auto before = owners_and_contents(dir / "system");
    std::string almost = saved.package;
    almost.back() = static_cast<char>(almost.back() ^ 1);
    const auto staged_by_user = app_data / "staging" / (saved.digest + "-local-reviewed-backup.zip");
    test::write_file(staged_by_user, almost);
    test::give_to_unprivileged_user(roaming);

    RootHelperSession helper(roaming, {{"ProgramFiles", program_files.string()}});
    ASSERT_TRUE(helper.started());
    const auto watching = roaming / "watching";
    test::UserProcess racer([&] {
        const int events = ::inotify_init1(IN_CLOEXEC);
        if (events < 0 || ::inotify_add_watch(events, staged_by_user.c_str(), IN_OPEN) < 0) return 1;
        const int marker = ::open(watching.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (marker < 0) return 1;
        ::close(marker);
        pollfd opened{events, POLLIN, 0};
        if (::poll(&opened, 1, 20000) != 1) return 2;
        if (::rename(app_data.c_str(), moved.c_str()) != 0) return 3;
        return ::symlink(stand_in.c_str(), app_data.c_str()) == 0 ? 0 : 4;
    });
    ASSERT_TRUE(eventually([&] { return stdfs::exists(watching); }));
    helper.post(removal_request("undo-held", UndoRemoval{SavedUndo::kTransaction, saved.digest}));
    ASSERT_EQ(racer.wait(), 0);
    helper.requests_moved_to(moved / "elevation-requests");
    Json answer = helper.answer_to("undo-held");

    // Compared whole, not printed: a package written there holds megabytes.
    EXPECT_TRUE(owners_and_contents(dir / "system") == before) << "the helper wrote in the tree of root's";
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["status"], "completed") << answer.dump();
    for (const auto& [relative, bytes] : installed) EXPECT_FALSE(stdfs::exists(destination / relative)) << relative;
    EXPECT_TRUE(test::read_file(moved / "staging" / (saved.digest + "-local-reviewed-backup.zip")) == saved.package);
}

}  // namespace
}  // namespace kb
