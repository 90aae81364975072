// The helper as real second processes: the program in its helper modes, started by the driver
// through the test stand-in of the elevation prompt, or directly.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "elevated_helper/helper_fixture.hpp"
#include "folder_change/saved_plans.hpp"
#include "lib/commands_elevated.hpp"
#include "support/helper_roots.hpp"
#include "elevated_helper/helper_handover.hpp"
#include "elevated_helper/helper_modes.hpp"
#include "platform/elevated_start.hpp"
#include "folder_change/folder_change_recovery.hpp"
#include "model/folder_change_json.hpp"
#include "platform/system.hpp"
#ifdef _WIN32
#include "platform/win32_text.hpp"
#endif
#include "support/driver_session.hpp"
#include "support/subprocess.hpp"
#include "support/zip_writer.hpp"

namespace kb {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Serves both as the entry's name in the zip and as the installed file's path below the
// destination, so one constant checks that the folder structure survives the install.
constexpr const char* kModule = "Synth.vst3/Contents/x86_64-win/Synth.vst3";

#ifdef _WIN32
// The process's command line as the system keeps it, split as its C runtime splits it.
std::vector<std::string> command_line_of(const std::string& pid) {
    std::vector<std::string> parts;
    // The limited query right is enough for reading a command line. A process that has ended or
    // cannot be opened gives an empty list, which helper_processes passes over.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(std::stoul(pid)));
    if (!process) return parts;
    constexpr auto kCommandLine = static_cast<PROCESSINFOCLASS>(60);  // ProcessCommandLineInformation
    std::vector<unsigned char> buffer(1 << 16);
    ULONG length = 0;
    const NTSTATUS status = ::NtQueryInformationProcess(process, kCommandLine, buffer.data(),
                                                        static_cast<ULONG>(buffer.size()), &length);
    ::CloseHandle(process);
    if (status != 0) return parts;
    // The system fills the buffer with a UNICODE_STRING whose Buffer member points at text further
    // inside the same buffer, so the text must be copied out while buffer is alive.
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    // Length counts bytes, not characters: 20 bytes are 10 two-byte wchar_t. The text is taken by
    // length because a UNICODE_STRING need not end in a null.
    std::wstring line(text->Buffer, text->Length / sizeof(wchar_t));
    int count = 0;
    // The array and its strings are one allocation, so the single LocalFree after the loop
    // releases them together.
    if (LPWSTR* split = ::CommandLineToArgvW(line.c_str(), &count)) {
        for (int i = 0; i < count; ++i) parts.push_back(win32::lossy_utf8_from_wide(split[i]));
        ::LocalFree(split);
    }
    return parts;
}

// The processes whose command line runs the session `session_id`.
std::vector<std::string> helper_processes(const std::string& session_id) {
    std::vector<std::string> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        const std::string pid = std::to_string(entry.th32ProcessID);
        auto parts = command_line_of(pid);
        // Index 0 is the program itself. The size check comes first so that indexes 1 and 2 are in
        // range, also for a process whose command line could not be read.
        if (parts.size() >= 3 && parts[1] == "--elevated-install-session" && parts[2] == session_id) found.push_back(pid);
    }
    ::CloseHandle(snapshot);
    return found;
}
#else
// /proc keeps the arguments one after the other, each ended by a null character. With "a\0bc\0"
// the loop takes "a" from 0 to 1, goes on at 2, takes "bc" up to 4 and stops at 5, the size. A
// process that has ended meanwhile gives no text and so an empty list.
std::vector<std::string> command_line_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        // A last argument without its closing null runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The processes whose command line runs the session `session_id`.
std::vector<std::string> helper_processes(const std::string& session_id) {
    std::vector<std::string> found;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Only folders with all-digit names are processes. This also leaves out "self", which
        // would list the test process a second time.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        auto parts = command_line_of(pid);
        if (parts.size() >= 3 && parts[1] == "--elevated-install-session" && parts[2] == session_id) found.push_back(pid);
    }
    return found;
}
#endif

// Polls every 50 ms until the predicate holds or the patience runs out. The predicate runs once
// more after the deadline, so a condition that came true during the last sleep still counts, and a
// patience of zero still gives one check. It may run many times, so it has to bear repetition. The
// steady clock keeps changes to the system time from shortening or stretching the wait.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds patience = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return predicate();
}

// An answer of {"ok": null} means that the result is not there yet. An error or a non-null "ok"
// ends the loop at once. After 30 seconds the last answer is returned as it is, possibly still
// with a null "ok", so callers must check the status inside and not just that "ok" is present.
Json poll_result(test::DriverSession& driver, const Json& ticket) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        Json answer = driver.call("read_elevated_install_result", ticket);
        if (!answer.contains("ok") || !answer["ok"].is_null() || std::chrono::steady_clock::now() > deadline) return answer;
        std::this_thread::sleep_for(100ms);
    }
}

// Members are initialised in the order they are declared: dir has to stay first because the paths
// below are built from it, and being first it is also destroyed last. The environment is in place
// before a test body starts its driver.
class HelperThroughDriver : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedUserFolders folders{dir.path()};
    test::ScopedEnv program_files{"ProgramFiles", (dir / "Program Files").string()};
    test::ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
    test::ScopedHelperRoot helper_root{dir / "Program Files"};
    stdfs::path app_data = dir / "appdata" / "com.kestrelbloom.manager";
    stdfs::path requests = app_data / "elevation-requests";
    stdfs::path destination = dir / "Program Files" / "Common Files" / "VST3";

    // Leaves out the last folder, "VST3", so an install has to create its destination root.
    HelperThroughDriver() { stdfs::create_directories(dir / "Program Files" / "Common Files"); }
};

// Install into a protected folder and undo it, both done by one helper session that the driver
// starts through the prompt's stand-in and that ends with the driver.
TEST_F(HelperThroughDriver, InstallAndUndoInAProtectedFolder) {
    const stdfs::path zip = dir / "Downloads" / "Synth.zip";
    stdfs::create_directories(zip.parent_path());
    test::write_zip(zip, {test::zip_dir("Synth.vst3/"), test::zip_file(kModule, "synth module bytes", 8),
                          test::zip_file("Synth.vst3/Readme.txt", "read me")});
    test::DriverSession driver({"--test-elevation-prompt", "accept", "--test-not-elevated"});

    Json staged = driver.call("stage_selected_archive", {{"path", zip.string()}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    const std::string staged_path = staged["ok"]["staged_path"];
    // The same digest is passed on twice: as expectedSha256 when the backup is saved, and as
    // restoreSha256 when the install is undone.
    const std::string sha = staged["ok"]["sha256"];
    Json extracted = driver.call("extract_archive", {{"path", staged_path}});
    ASSERT_TRUE(extracted.contains("ok")) << extracted.dump();
    ASSERT_TRUE(driver.call("save_package_backup", {{"pluginId", "synth"}, {"pluginName", "Synth"},
                                                    {"expectedSha256", sha}, {"stagedPath", staged_path}})
                    .contains("ok"));
    // The answers come in the order of the paths asked about. The destination lies below the
    // protected root; dir is the parent of that root and therefore not protected.
    EXPECT_EQ(driver.call("protected_plugin_paths", {{"paths", {destination.string(), dir.path().string()}}})["ok"],
              Json({true, false}));

    // nlohmann reads a braced list of string-keyed pairs as an object, so the extra braces around
    // the target make "targets" an array of one object. The source root and file list are taken
    // from the extraction's answer, which keeps the two in step.
    const Json operation = {{"operationId", "op-1"},
                            {"pluginId", "synth"},
                            {"pluginName", "Synth"},
                            {"conflictPolicy", "skip"},
                            {"targets",
                             {{{"format", "VST3"},
                               {"sourceRoot", extracted["ok"]["extraction_root"]},
                               {"destinationRoot", destination.string()},
                               {"relativeFiles", extracted["ok"]["files"]}}}}};
    Json launched = driver.call("launch_elevated_install_helper", {{"operations", {operation}}}, 60s);
    ASSERT_TRUE(launched.contains("ok")) << launched.dump();
    // The ticket is passed back unchanged to ask for this request's result; its session id is what
    // identifies the helper among the running processes.
    const Json ticket = launched["ok"];
    const std::string session_id = ticket["sessionId"];

    // The helper's command line holds the mode, the session id and the application's process
    // id, and nothing that could be the secret.
    auto helpers = helper_processes(session_id);
    // An assertion rather than an expectation, because helpers[0] is read next.
    ASSERT_EQ(helpers.size(), 1u);
    auto command_line = command_line_of(helpers[0]);
#ifdef _WIN32
    // On Windows the name of the pipe that hands the secret over follows.
    ASSERT_EQ(command_line.size(), 6u);
    // Index 4 holds the option and index 5 its value, hence six parts here against four on other
    // systems.
    EXPECT_EQ(command_line[4], sys::kElevatedInputPipeOption);
#else
    ASSERT_EQ(command_line.size(), 4u);
#endif
    EXPECT_EQ(command_line[1], "--elevated-install-session");
    // The process id must be plain decimal digits, without a sign or anything attached to it.
    EXPECT_EQ(command_line[3].find_first_not_of("0123456789"), std::string::npos);

    Json installed = poll_result(driver, ticket);
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    EXPECT_EQ(installed["ok"]["status"], "completed") << installed.dump();
    ASSERT_EQ(installed["ok"]["items"].size(), 1u);
    EXPECT_EQ(test::read_file(destination / kModule), "synth module bytes");
    Json history = driver.call("load_install_history");
    ASSERT_EQ(history["ok"].size(), 1u);
    // The transaction id links the helper's result with the application's history, and the undo
    // below names the install by it.
    const std::string transaction = history["ok"][0]["transaction_id"];
    EXPECT_EQ(transaction, installed["ok"]["items"][0]["execution"]["transaction_id"]);
    // History holds the resolved path, which differs from destination when the temporary folder is
    // reached through a link. canonical() works here only because the install has created the
    // folder by now.
    EXPECT_EQ(history["ok"][0]["destination_root"], stdfs::canonical(destination).string());

    // The undo reuses the live session: no second prompt, no second helper.
    Json undo = driver.call("launch_elevated_removal",
                            {{"removal", {{"kind", "undo"}, {"transactionId", transaction}, {"restoreSha256", sha}}},
                             {"confirmed", true}},
                            60s);
    ASSERT_TRUE(undo.contains("ok")) << undo.dump();
    EXPECT_EQ(undo["ok"]["sessionId"], session_id);
    // Comparing the whole list of process ids shows that the same process is still there and that
    // no other has joined it.
    EXPECT_EQ(helper_processes(session_id), helpers);
    Json undone = poll_result(driver, undo["ok"]);
    ASSERT_TRUE(undone.contains("ok")) << undone.dump();
    // Compares the complete answer, so an unexpected extra field fails too. Only the request id
    // varies from run to run; dump() supplies its quotes.
    EXPECT_EQ(undone["ok"], Json::parse(R"({"schemaVersion":1,"requestId":)" + undo["ok"]["requestId"].dump() +
                                        R"(,"status":"completed","items":[],"error":null})"));
    EXPECT_FALSE(stdfs::exists(destination / kModule));
    EXPECT_EQ(driver.call("load_install_history")["ok"][0]["status"], "undone");
    // Both results have been read by now, and neither request nor result files remain. Only the
    // live session's heartbeat is left.
    EXPECT_EQ(test::names_in(requests), std::vector<std::string>{session_id + ".heartbeat"});

    // The session ends with the application process and takes its heartbeat along.
    EXPECT_EQ(driver.finish(), 0);
    // The helper notices the end of the application on its own, some time after finish() returns,
    // so both checks wait instead of looking once.
    EXPECT_TRUE(eventually([&] { return helper_processes(session_id).empty(); }));
    EXPECT_TRUE(eventually([&] { return test::names_in(requests).empty(); })) << test::names_in(requests).size();
}

// Each case gets a driver of its own, since the prompt's behaviour is fixed by the flags at start.
// The two cases that have to wait shorten their deadlines to 700 and 1500 ms, which keeps the test
// quick.
TEST_F(HelperThroughDriver, PromptOutcomesThatStartNoSession) {
    const struct {
        std::vector<std::string> flags;
        std::string sentence;
    } cases[] = {
        {{"--test-elevation-prompt", "decline"},
         "Windows administrator permission was cancelled or unavailable: " + sys::cancelled_prompt_text()},
        {{"--test-elevation-prompt", "hang", "--test-prompt-deadline-ms", "700"},
         "Timed out waiting for Windows administrator permission. Dismiss any remaining Windows prompt before trying "
         "again."},
        {{"--test-elevation-prompt", "no-heartbeat", "--test-helper-start-deadline-ms", "1500"},
         "The administrator helper did not start. Try again after checking Windows permissions."},
    };
    // Both ids are made up and name no install. The expected sentences are all about the prompt or
    // the helper's start, so the launch fails before a transaction is looked up.
    const Json removal = {{"kind", "undo"}, {"transactionId", std::string(64, 'a')}, {"restoreSha256", std::string(64, 'b')}};
    for (const auto& c : cases) {
        test::DriverSession driver(c.flags);
        EXPECT_EQ(test::error_of(driver.call("launch_elevated_removal", {{"removal", removal}, {"confirmed", true}}, 60s)),
                  c.sentence);
        // The same sentence is expected in all three cases, even where the prompt would hang: a
        // missing confirmation is refused ahead of the prompt.
        EXPECT_EQ(test::error_of(driver.call("launch_elevated_removal", {{"removal", removal}, {"confirmed", false}})),
                  "File changes require explicit confirmation.");
        // A failed launch must leave no request behind that a later helper could pick up. flags[1]
        // is the prompt's outcome and tells the cases apart in a failure message.
        EXPECT_TRUE(test::names_in(requests).empty()) << c.flags[1];
        driver.finish();
    }
}

// A folder change the page names without a digest is the interrupted move: the application
// names the plan its journal holds, and no other, before it asks Windows for anything.
TEST_F(HelperThroughDriver, AnInterruptedMoveIsNamedByTheJournalsOwnPlan) {
    // Only the phase and the plan id are set; the other journal fields keep their defaults.
    Journal journal;
    journal.phase = "committed";
    journal.plan.summary.plan_id = std::string(32, 'a');
    test::write_file(app_data / "folder-change-journal.json", serialize_folder_change_journal_pretty(journal));
    test::DriverSession driver({"--test-elevation-prompt", "decline", "--test-not-elevated"});
    auto finish = [&](const std::string& plan_id) {
        return test::error_of(driver.call(
            "launch_elevated_removal", {{"removal", {{"kind", "folderChange"}, {"planId", plan_id}}}, {"confirmed", true}}, 60s));
    };
    // The prompt is set to decline, so the answer shows how far a call came: a foreign plan id is
    // stopped at the journal, while the journal's own id gets as far as the prompt.
    EXPECT_EQ(finish(std::string(32, 'b')), std::string(folder_change::kForeignJournal));
    EXPECT_EQ(finish(std::string(32, 'a')),
              "Windows administrator permission was cancelled or unavailable: " + sys::cancelled_prompt_text());
    // With the journal gone, the id that was foreign before now fails on a missing file instead.
    stdfs::remove(app_data / "folder-change-journal.json");
    // A folder on the way is missing as well: Windows says "path not found" for that.
    EXPECT_TRUE(finish(std::string(32, 'b')).starts_with("Folder change could not finish: " + test::os_error_text(ENOENT, 3)))
        << finish(std::string(32, 'b'));
    EXPECT_TRUE(test::names_in(requests).empty());
    driver.finish();
}

// A plan found in app data that this run of the application never previewed is not sent, and
// one dated ahead of the clock is expired.
TEST_F(HelperThroughDriver, ASavedPlanIsSentOnlyWhenThisRunPreviewedIt) {
    // One driver serves both cases, and it never previews a plan. The second case overwrites the
    // first one's file, as both use the same plan id.
    test::DriverSession driver({"--test-elevation-prompt", "decline", "--test-not-elevated"});
    const std::string plan_id(32, 'c');
    const std::uint64_t now = sys::unix_time_seconds().value();
    const struct {
        std::uint64_t created_at;
        std::string sentence;
    } cases[] = {
        {now, std::string(kFolderChangeNotPreviewedHere)},
        {now + 3600, "This preview expired. Preview the folder change again."},
    };
    for (const auto& c : cases) {
        SavedPlan plan;
        plan.summary.plan_id = plan_id;
        plan.created_at = c.created_at;
        test::write_file(app_data / "folder-change-plans" / (plan_id + ".json"), serialize_saved_plan_pretty(plan));
        EXPECT_EQ(test::error_of(driver.call("launch_elevated_removal",
                                             {{"removal", {{"kind", "folderChange"}, {"planId", plan_id}}}, {"confirmed", true}},
                                             60s)),
                  c.sentence);
        // Named with the digest the page would send: the same.
        const Json named = {{"kind", "folderChange"}, {"planId", plan_id},
                            {"planSha256", folder_change::saved_plan_digest(plan)}};
        // For the plan dated ahead this differs from the answer above: once a digest is named, the
        // missing preview is reported and not the expiry.
        EXPECT_EQ(test::error_of(driver.call("launch_elevated_removal", {{"removal", named}, {"confirmed", true}}, 60s)),
                  std::string(kFolderChangeNotPreviewedHere));
    }
    EXPECT_TRUE(test::names_in(requests).empty());
    driver.finish();
}

// A child that stands in for the application process: the session lives as long as it does.
#ifdef _WIN32
// A command interpreter that is never resumed lives until it is ended.
struct StandInApplication {
    // The handles are valid only while pid is not 0. A failed start leaves pid at 0, and end()
    // then does nothing.
    PROCESS_INFORMATION process{};
    DWORD pid = 0;
    StandInApplication() {
        wchar_t system[MAX_PATH];
        const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
        // The path is quoted because it may contain spaces. CreateProcessW may write to its
        // command-line buffer, so it needs this modifiable string and not a literal.
        std::wstring line = L"\"" + std::wstring(system, length) + L"\\cmd.exe\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &process))
            pid = process.dwProcessId;
    }
    // Waits after terminating, because TerminateProcess returns before the process is fully gone;
    // the handles are closed only after that wait.
    void end() {
        if (!pid) return;
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        // Makes a second call harmless: tests call end() themselves and the destructor calls it
        // again.
        pid = 0;
    }
    ~StandInApplication() { end(); }
};
#else
struct StandInApplication {
    pid_t pid = -1;
    StandInApplication() {
        // The 60 seconds also bound the child's life if nothing ends it.
        const char* argv[] = {"/bin/sleep", "60", nullptr};
        ::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), nullptr);
    }
    void end() {
        // This guard matters beyond repeated calls: kill() with a pid of -1 signals every process
        // the caller may signal. The waitpid() below reaps the child; until then the ended process
        // keeps its id and still looks alive to anyone probing it.
        if (pid < 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~StandInApplication() { end(); }
};
#endif

// APPDATA is the parent of the application's own folder, since the helper appends that folder's
// name itself.
std::string handover_for(const test::HelperFixture& f) {
    return encode_helper_handover(HelperHandover{test::kTestSecret, {{"APPDATA", f.app_data().parent_path().string()}}});
}

TEST(HelperSessionProcess, ServesItsOwnRequestsAndEndsWithTheApplication) {
    test::HelperFixture f;
    // The fixture's app-data folder must be named as the helper names it.
    const auto app_data = f.root() / "roaming" / "com.kestrelbloom.manager";
    stdfs::create_directories(app_data.parent_path());
    stdfs::rename(f.app_data(), app_data);
    // The link keeps the fixture's old path working, so requests() and place() reach the same
    // folder that the helper sees under its new name.
    stdfs::create_directory_symlink(app_data, f.app_data());

    auto tampered = f.request({f.operation()}, std::nullopt, "tampered");
    // Picks a character that surely differs: a tag starting with "a" now starts with "b", and one
    // starting with "7" starts with "a". Setting a fixed character could leave the tag unchanged
    // and valid.
    tampered.authTag[0] = tampered.authTag[0] == 'a' ? 'b' : 'a';
    f.place(tampered);
    // Each name misses the form of an open request of this session in one way: capital letters in
    // the ending, a later state of a request, another session's id, or a request already rejected.
    const std::vector<std::string> ignored = {
        test::kTestSession + "-x.REQUEST.JSON", test::kTestSession + "-x.running.json",
        test::kTestSession + "-x.result.json", "other-x.request.json", test::kTestSession + "-y.request.rejected"};
    for (const auto& name : ignored) test::write_file(f.requests() / name, "{}");

    // A link planted under the heartbeat's name is replaced, not written through.
    test::write_file(f.root() / "victim.txt", "keep");
    stdfs::create_symlink(f.root() / "victim.txt", f.requests() / (test::kTestSession + ".heartbeat"));

    StandInApplication application;
    const std::string handover = encode_helper_handover(
        HelperHandover{test::kTestSecret, {{"APPDATA", (f.root() / "roaming").string()}}});
    auto session = std::async(std::launch::async, [&] {
        return test::run_process(test::built_program("kestrelbloom"),
                                 {"--elevated-install-session", test::kTestSession, std::to_string(application.pid)}, handover);
    });
    const auto heartbeat = f.requests() / (test::kTestSession + ".heartbeat");
    // The beat is written after the file is made, so a reader may first see it empty.
    std::string beat;
    ASSERT_TRUE(eventually([&] {
        // symlink_status looks at the entry itself. Following the planted link would find
        // victim.txt, a regular file, and take it for a heartbeat before the helper had written
        // one.
        if (!stdfs::is_regular_file(stdfs::symlink_status(heartbeat))) return false;
        beat = test::read_file(heartbeat);
        return !beat.empty();
    }));
    EXPECT_EQ(test::read_file(f.root() / "victim.txt"), "keep");
    EXPECT_EQ(beat.find_first_not_of("0123456789"), std::string::npos) << beat;

    // The bad request was in place before the session started. Waiting for its rejection first
    // means that the good request below also shows that the session survives a bad one.
    EXPECT_TRUE(eventually([&] { return stdfs::exists(f.requests() / (test::kTestSession + "-tampered.request.rejected")); }));
    // Made only now, so its time stamp is fresh when the session reads it.
    auto good = f.request({f.operation()}, std::nullopt, "good");
    f.place(good);
    EXPECT_TRUE(eventually([&] { return stdfs::exists(helper_result_path(f.app_data(), test::kTestSession, "good")); }));
    EXPECT_EQ(parse_elevated_helper_result(test::read_file(helper_result_path(f.app_data(), test::kTestSession, "good")))
                  .value()
                  .status,
              "completed");
    // The answered request proves that the session has been through the folder, so these files
    // were passed over and not merely unseen.
    for (const auto& name : ignored) EXPECT_TRUE(stdfs::exists(f.requests() / name)) << name;

    // Has to come before get(), which waits for the session and so for the application it follows.
    application.end();
    auto outcome = session.get();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_FALSE(stdfs::exists(heartbeat));
}

TEST(HelperSessionProcess, ABadProcessIdEndsBeforeAnyHeartbeat) {
    test::HelperFixture f;
    const std::string handover = handover_for(f);
    // 2147483646 lies far above the highest process id that Linux hands out.
    for (const std::string pid : {"0", "2147483646"}) {
        auto outcome = test::run_process(test::built_program("kestrelbloom"),
                                         {"--elevated-install-session", test::kTestSession, pid}, handover);
        EXPECT_EQ(outcome.exit_code, 1) << pid;
        EXPECT_EQ(outcome.out + outcome.err, "");
    }
    EXPECT_TRUE(test::names_in(f.requests()).empty());
}

// Two one-shot helpers race for one request file: exactly one claims and answers it.
TEST(HelperSessionProcess, TwoHelpersRaceForOneRequest) {
    test::HelperFixture f;
    const auto app_data = f.root() / "com.kestrelbloom.manager";
    // The folder now sits directly below root, so root itself is passed as APPDATA further down.
    stdfs::rename(f.app_data(), app_data);
    // There are no operations to derive an id from, so one is given. The removal is refused by its
    // content, so the winner has an answer to write without touching any installed file.
    auto request = f.request({}, HelperRemoval{UninstallRemoval{{"x"}}}, "raced");
    const auto path = helper_request_path(app_data, request.sessionId, request.requestId);
    // Written by hand because place() would use the fixture's old app-data path, which the rename
    // has taken away.
    test::write_file(path, serialize_elevated_helper_request(request).value());
    const std::string handover = encode_helper_handover(HelperHandover{test::kTestSecret, {{"APPDATA", f.root().string()}}});
    auto run = [&] {
        return test::run_process(test::built_program("kestrelbloom"), {"--elevated-install-helper", path.string()}, handover);
    };
    // Both runs are started before either is waited for; otherwise the second helper would merely
    // find the request already answered.
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    const int a = first.get().exit_code;
    const int b = second.get().exit_code;
    // One helper must exit with 0 and the other with 1. Two successes would give 0 and two
    // failures 2.
    EXPECT_EQ(a + b, 1) << a << " " << b;
    // The request is gone, a single result is left, and the loser has added nothing.
    EXPECT_EQ(test::names_in(app_data / "elevation-requests"),
              std::vector<std::string>{helper_result_name(request.sessionId, "raced")});
    EXPECT_EQ(parse_elevated_helper_result(test::read_file(helper_result_path(app_data, request.sessionId, "raced"))).value().error,
              "Scanned third-party plugins cannot be deleted directly. Use a managed installation with a verified restore "
              "package.");
}

// The idle and total limits end a session at the start of a pass, its heartbeat deleted.
TEST(HelperSessionProcess, LimitsEndTheSession) {
    test::TempDir dir;
    test::ScopedEnv app_data("APPDATA", (dir / "roaming").string());
    const auto requests = dir / "roaming" / "com.kestrelbloom.manager" / "elevation-requests";
    // In each pair one limit is far out of reach at 100 seconds, so the other one must be what
    // ends the session.
    for (const auto limits : {HelperSessionLimits{std::chrono::seconds(0), std::chrono::seconds(100), 20ms, 50ms},
                              HelperSessionLimits{std::chrono::seconds(100), std::chrono::seconds(1), 20ms, 50ms}}) {
        const auto before = std::chrono::steady_clock::now();
        // Runs inside the test process and gives its own process id as the application's. That
        // process cannot end before the session does, which leaves the limits as the only way out.
        auto outcome = run_elevated_helper_session(test::kTestSession, test::kTestSecret, sys::current_process_id(), limits);
        EXPECT_TRUE(outcome) << outcome.error();
        const auto lasted = std::chrono::steady_clock::now() - before;
        // Holds for both cases: even a limit of 0 seconds does not end the session at once.
        EXPECT_GE(lasted, 1s);
        EXPECT_LT(lasted, 3s);
        EXPECT_TRUE(test::names_in(requests).empty());
    }
    // The id contains a capital letter, and the secret below is 65 characters long, one more than
    // the valid one. Each call has a single thing wrong, so its sentence shows which check refused
    // it.
    EXPECT_EQ(run_elevated_helper_session("Session", test::kTestSecret, 1).error(), "Elevated helper session ID is invalid.");
    EXPECT_EQ(run_elevated_helper_session("s", std::string(65, 'a'), 1).error(), "Elevated helper authentication secret is invalid.");
    // Overrides the value set at the top of the test until the test ends. The id and secret are
    // valid here, leaving the missing folder as the only cause.
    test::ScopedEnv no_app_data("APPDATA", std::nullopt);
    EXPECT_EQ(run_elevated_helper_session("s", test::kTestSecret, 1).error(), "Windows app-data directory is unavailable.");
}

TEST(HelperSessionProcess, ALinkedRequestsFolderIsRefused) {
    test::TempDir dir;
    stdfs::create_directories(dir / "roaming" / "com.kestrelbloom.manager");
    stdfs::create_directories(dir / "elsewhere");
    // The application's folder is a real one and only its last part is a link, so checking the
    // parent alone would not notice it.
    stdfs::create_directory_symlink(dir / "elsewhere", dir / "roaming" / "com.kestrelbloom.manager" / "elevation-requests");
    test::ScopedEnv app_data("APPDATA", (dir / "roaming").string());
    auto outcome = run_elevated_helper_session(test::kTestSession, test::kTestSecret, sys::current_process_id());
    // Stops here if the session was accepted, since there is no error to read in that case.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The elevated helper's requests folder cannot be a link.");
    // Nothing, not even a heartbeat, may be written through the link before the refusal.
    EXPECT_TRUE(test::names_in(dir / "elsewhere").empty());
}

}  // namespace
}  // namespace kb
