/*
 * Runs the command driver with JSON requests and checks its answers, events and exit code, then
 * examines the command table and the argument reader in-process. A request carries an id, a
 * command name and an argument object, and its answer is looked up by that id, because
 * asynchronous commands need not finish in the order they were sent. The driver tests share a
 * fixture that redirects the user's folders into a temporary directory. Exact error texts are
 * compared, so a change of wording in the dispatcher or a record reader fails here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_args.hpp"
#include "lib/command_table.hpp"
#include "support/driver_session.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

using Json = nlohmann::json;

using test::DriverRun;

// Leaving args out sends an empty object, which is how a command is called without its required
// arguments.
Json request(int id, const std::string& cmd, Json args = Json::object()) { return {{"id", id}, {"cmd", cmd}, {"args", args}}; }

// The directory is declared first because the folder redirection uses its path, and members are
// built in declaration order.
struct DriverFixture : ::testing::Test {
    test::TempDir dir;
    test::ScopedUserFolders folders{dir.path()};
};

TEST_F(DriverFixture, RejectionsOfTheDispatcher) {
    // Names must match exactly: "greet " keeps its trailing space, hence the two spaces in its
    // message. Values are not converted either, so the text "true" and the number 0 are both
    // refused where a boolean is expected. The expected texts name the argument first, then the
    // command, then the reason.
    const struct {
        std::string cmd;
        Json args;
        std::string err;
    } cases[] = {
        {"Load_inventory", Json::object(), "Command Load_inventory not found"},
        {"greet ", Json::object(), "Command greet  not found"},
        {"extract_archive", Json::object(),
         "invalid args `path` for command `extract_archive`: command extract_archive missing required key path"},
        {"clean_staging", {{"confirmed", "true"}},
         "invalid args `confirmed` for command `clean_staging`: invalid type: string \"true\", expected a boolean"},
        {"greet", {{"name", nullptr}}, "invalid args `name` for command `greet`: invalid type: null, expected a string"},
        {"greet", {{"name", 7}}, "invalid args `name` for command `greet`: invalid type: integer `7`, expected a string"},
        {"greet", {{"name", -7}}, "invalid args `name` for command `greet`: invalid type: integer `-7`, expected a string"},
        {"greet", {{"name", 1.5}}, "invalid args `name` for command `greet`: invalid type: floating point `1.5`, expected a string"},
        {"greet", {{"name", Json::array()}}, "invalid args `name` for command `greet`: invalid type: sequence, expected a string"},
        {"greet", {{"name", Json::object()}}, "invalid args `name` for command `greet`: invalid type: map, expected a string"},
        {"protected_plugin_paths", {{"paths", "C:\\Plugins"}},
         "invalid args `paths` for command `protected_plugin_paths`: invalid type: string \"C:\\\\Plugins\", expected a sequence"},
        {"protected_plugin_paths", {{"paths", {"a", true}}},
         "invalid args `paths` for command `protected_plugin_paths`: invalid type: boolean `true`, expected a string"},
        {"inspect_archive", {{"path", "a.zip"}, {"recipePaths", "x"}},
         "invalid args `recipePaths` for command `inspect_archive`: invalid type: string \"x\", expected a sequence"},
        // The first failing argument in table order is the one reported.
        {"apply_folder_change", {{"mode", 1}, {"confirmed", "no"}},
         "invalid args `planId` for command `apply_folder_change`: command apply_folder_change missing required key planId"},
        {"plan_archive", {{"destinationKey", 5}},
         "invalid args `path` for command `plan_archive`: command plan_archive missing required key path"},
        // Asynchronous commands decode inside their task, with the same texts.
        {"scan_folder", Json::object(), "invalid args `path` for command `scan_folder`: command scan_folder missing required key path"},
        {"undo_install_transaction", {{"transactionId", "t"}, {"restoreSha256", "r"}, {"confirmed", 0}},
         "invalid args `confirmed` for command `undo_install_transaction`: invalid type: integer `0`, expected a boolean"},
        // Record arguments are read by the record's own rules, inside the same frame.
        {"verify_install_transaction", {{"plan", "text"}},
         "invalid args `plan` for command `verify_install_transaction`: invalid type: string \"text\", expected struct "
         "InstallationPlan"},
        {"persist_inventory", {{"entries", Json::object()}},
         "invalid args `entries` for command `persist_inventory`: invalid type: map, expected a sequence"},
        {"persist_inventory", {{"entries", {Json::object()}}}, "invalid args `entries` for command `persist_inventory`: missing field `path`"},
        {"persist_inventory", {{"entries", Json::array({Json::array({"C:\\a.dll", "Vst3"})})}},
         "invalid args `entries` for command `persist_inventory`: invalid length 2, expected struct PluginEntry with 13 elements"},
        {"launch_elevated_removal", {{"removal", {{"kind", "erase"}}}, {"confirmed", true}},
         "invalid args `removal` for command `launch_elevated_removal`: unknown variant `erase`, expected one of `undo`, "
         "`uninstall`, `folderChange`"},
        // Refused by the task before any file work.
        {"launch_elevated_removal", {{"removal", {{"kind", "undo"}, {"transactionId", "t"}, {"restoreSha256", "r"}}}, {"confirmed", false}},
         "File changes require explicit confirmation."},
        {"undo_install_transaction", {{"transactionId", "t"}, {"restoreSha256", "r"}, {"confirmed", false}},
         "Uninstall requires explicit confirmation."},
        {"erase_connected_library_identity", {{"confirmed", false}}, "Deleting the anonymous library identity requires confirmation."},
    };
    // The row's index serves as the request id, so an answer can be traced back to its case
    // whatever order the answers arrive in.
    std::vector<Json> requests;
    for (std::size_t i = 0; i < std::size(cases); ++i) requests.push_back(request(static_cast<int>(i), cases[i].cmd, cases[i].args));
    DriverRun run = test::run_driver(requests);
    // Refused commands are ordinary answers and do not change the driver's exit code.
    EXPECT_EQ(run.exit_code, 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Json& answer = run.answers[static_cast<int>(i)];
        // The fallback text makes a command that unexpectedly succeeds appear as a clear mismatch
        // instead of a missing key.
        EXPECT_EQ(answer.value("err", std::string("<answered ok>")), cases[i].err) << cases[i].cmd << " " << cases[i].args.dump();
    }
}

// A NUL would end a path early, after its checks: "report.txt\0.json" passes a ".json" test and
// writes "report.txt". Every argument holding one is refused before any body runs, wherever in
// the value it sits.
TEST_F(DriverFixture, ATextHoldingANulIsAnInvalidArgument) {
    // The length is given explicitly. Built from the literal alone, the string would end at the
    // NUL and be empty.
    const std::string nul("\0", 1);
    // The folder must exist beforehand, so that a refused export cannot be mistaken for one that
    // failed for lack of a directory.
    std::filesystem::create_directory(dir / "out");
    const std::string report = (dir / "out" / "report.txt").string();
    // The NUL sits in a plain text, in a list element, in an optional argument and in a field
    // nested inside a record. The error names the top-level argument in each case, so a bad path
    // inside a profile is reported as "profiles".
    const struct {
        std::string cmd;
        Json args;
        std::string key;
    } cases[] = {
        {"export_support_diagnostics", {{"destination", report + nul + ".json"}}, "destination"},
        {"scan_folder", {{"path", dir.path().string() + nul + "/x"}}, "path"},
        {"protected_plugin_paths", {{"paths", {"/opt/a", "/opt/b" + nul}}}, "paths"},
        {"inspect_archive", {{"path", "a.zip"}, {"recipePaths", {"x" + nul}}}, "recipePaths"},
        {"download_package", {{"url", "https://example.test/a.zip"}, {"expectedSha256", "ab" + nul}}, "expectedSha256"},
        {"save_destination_profiles",
         {{"profiles", {{{"id", "vst3"}, {"name", "VST3"}, {"format", "Vst3"}, {"path", (dir / "p").string() + nul + "x"},
                         {"is_connected", true}, {"is_preferred", true}}}}},
         "profiles"},
    };
    std::vector<Json> requests;
    for (std::size_t i = 0; i < std::size(cases); ++i) requests.push_back(request(static_cast<int>(i), cases[i].cmd, cases[i].args));
    // The same export without the NUL shows that the command does write here. Its id of 100 lies
    // well clear of the row indexes.
    requests.push_back(request(100, "export_support_diagnostics", {{"destination", report + ".json"}}));
    // Were the download let through, it would meet a closed port on loopback, never the network.
    DriverRun run = test::run_driver(
        requests, {"--test-connect-to", "example.test:443:127.0.0.1:" + std::to_string(test::closed_loopback_port())});
    EXPECT_EQ(run.exit_code, 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(run.answers[static_cast<int>(i)].value("err", std::string("<answered ok>")),
                  "invalid args `" + cases[i].key + "` for command `" + cases[i].cmd +
                      "`: invalid value: a text holding a NUL character, expected a text without NUL characters")
            << cases[i].cmd;
    }
    EXPECT_EQ(run.answers[100]["ok"], nullptr) << run.answers[100].dump();
    // The accepted export leaves "report.txt.json". A path cut off at the NUL would have added
    // "report.txt" to the list.
    EXPECT_EQ(test::names_in(dir / "out"), (std::vector<std::string>{"report.txt.json"})) << "nothing is written before the NUL";
}

// JSON.stringify writes an unpaired surrogate of a page string as an escape no parser accepts.
TEST_F(DriverFixture, AnArgumentWithAnUnpairedSurrogateIsRefusedAsThatArgument) {
    // The lines are sent as raw text because the JSON library refuses an unpaired surrogate and
    // could not build these requests from parsed values. In the third line, d83c and dfb9 form a
    // pair that stands for the single character U+1F3B9.
    DriverRun run = test::run_driver_lines({
        R"({"id":1,"cmd":"greet","args":{"name":"Ann \ud800"}})",
        R"({"id":2,"cmd":"persist_inventory","args":{"entries":[{"display_name":"\udc00"}]}})",
        R"({"id":3,"cmd":"greet","args":{"name":"\ud83c\udfb9 Ann"}})",
    });
    // The answer still carries the request's id and names the argument, although the line as a
    // whole is not acceptable JSON.
    EXPECT_EQ(test::error_of(run.answers.at(1)), "invalid args `name` for command `greet`: unpaired surrogate in a string escape");
    // The surrogate sits in a field of a list element, yet the error is reported for the whole
    // "entries" argument.
    EXPECT_EQ(test::error_of(run.answers.at(2)),
              "invalid args `entries` for command `persist_inventory`: unpaired surrogate in a string escape");
    // A whole pair is ordinary text, and the driver goes on answering after a refusal.
    EXPECT_TRUE(run.answers.at(3).contains("ok")) << run.answers.at(3).dump();
    EXPECT_EQ(run.exit_code, 0);
}

TEST_F(DriverFixture, OptionalArgumentsMayBeMissingOrNullAndExtraKeysAreIgnored) {
    // The downloads go to a closed port on loopback: refused at once, never out to the network.
    const std::string closed = "example.test:443:127.0.0.1:" + std::to_string(test::closed_loopback_port());
    DriverRun run = test::run_driver(
        {
            request(1, "greet", {{"name", "Ann"}, {"extra", {{"deep", {1, 2}}}}}),
            request(2, "accepted_installer_terms", {{"anything", "at all"}}),
            request(3, "download_package", {{"url", "https://example.test/a.zip"}, {"expectedSha256", nullptr}}),
            request(4, "download_package", {{"url", "https://example.test/a.zip"}}),
            request(5, "inspect_archive", {{"path", "a.zip"}}),
            request(6, "inspect_archive", {{"path", "a.zip"}, {"recipePaths", nullptr}}),
        },
        {"--test-connect-to", closed});
    EXPECT_EQ(run.answers[1]["ok"], "Hello, Ann! You've been greeted from Kestrelbloom Manager.");
    EXPECT_EQ(run.answers[2]["ok"], false);
    // Whether a.zip can be inspected does not matter here. Both outcomes are accepted, provided an
    // error does not come from reading the arguments.
    for (int id : {3, 4, 5, 6}) {
        const Json& answer = run.answers[id];
        ASSERT_TRUE(answer.contains("err") || answer.contains("ok")) << answer.dump();
        if (answer.contains("err")) EXPECT_FALSE(answer["err"].get<std::string>().starts_with("invalid args")) << answer.dump();
    }
    // A connection error shows that the request got past argument reading and reached the
    // download. A null checksum and an absent one lead to the same result.
    EXPECT_EQ(run.answers[3]["err"], "SOURCE_CONNECTION: Could not connect to the download source.");
    EXPECT_EQ(run.answers[4]["err"], "SOURCE_CONNECTION: Could not connect to the download source.");
}

TEST_F(DriverFixture, EveryCommandOfTheTableIsAnswered) {
    std::vector<Json> requests;
    int id = 0;
    // The commands are sent without arguments, so many may fail. The test only asks that the
    // dispatcher knows each name in the table.
    for (const auto& command : command_table()) requests.push_back(request(id++, std::string(command.name)));
    DriverRun run = test::run_driver(requests);
    // Equal counts mean that no command was left unanswered, including the asynchronous ones.
    ASSERT_EQ(run.answers.size(), command_table().size());
    for (const auto& [answer_id, answer] : run.answers) {
        if (!answer.contains("err")) continue;
        // An unknown name is answered with "Command ... not found", so this prefix would reveal a
        // table entry the dispatcher cannot route. Other errors are acceptable.
        EXPECT_FALSE(answer["err"].get<std::string>().starts_with("Command ")) << answer.dump();
    }
}

TEST_F(DriverFixture, TwoScansIssuedTogetherBothAnswer) {
    // Both scans read the same folder and may overlap. Only the presence of both answers is
    // checked, since their order is not fixed.
    DriverRun run = test::run_driver({request(1, "scan_folder", {{"path", dir.path().string()}}),
                           request(2, "scan_folder", {{"path", dir.path().string()}})});
    EXPECT_EQ(run.answers.size(), 2u);
    EXPECT_TRUE(run.answers.contains(1));
    EXPECT_TRUE(run.answers.contains(2));
}

TEST_F(DriverFixture, SynchronousAnswersComeInArrivalOrder) {
    std::vector<Json> requests;
    // Sixty quick requests give a reordering room to show. The greeting is synchronous, so the
    // recorded order must be 0 to 59.
    for (int i = 0; i < 60; ++i) requests.push_back(request(i, "greet", {{"name", std::to_string(i)}}));
    DriverRun run = test::run_driver(requests);
    std::vector<int> expected(60);
    for (int i = 0; i < 60; ++i) expected[i] = i;
    EXPECT_EQ(run.order, expected);
}

TEST_F(DriverFixture, ASetupFileNameOnTheCommandLineReachesThePageAsALink) {
    DriverRun run = test::run_driver({request(1, "plugin:deep-link|get_current")},
                          {"--installer-filename", "Kestrelbloom-Setup--plugin--vintage-delay (2).exe"});
    // The link reaches the page in two ways: as an event, and as the reply when the page asks for
    // the current link. The " (2)" is gone from both.
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0], Json::parse(R"({"event":"deep-link","urls":["kestrelbloom://plugin/vintage-delay?action=install"]})"));
    EXPECT_EQ(run.answers[1]["ok"], Json::parse(R"(["kestrelbloom://plugin/vintage-delay?action=install"])"));

    // An installer name that follows no known pattern is ignored without an event.
    DriverRun plain = test::run_driver({request(1, "plugin:deep-link|get_current")}, {"--installer-filename", "setup.exe"});
    EXPECT_TRUE(plain.events.empty());
    EXPECT_EQ(plain.answers[1]["ok"], nullptr);

    // A link given directly on the command line is available on request but raises no event,
    // unlike one derived from a setup file name.
    DriverRun linked = test::run_driver({request(1, "plugin:deep-link|get_current")}, {"kestrelbloom://setup/my-mix-rack"});
    EXPECT_TRUE(linked.events.empty());
    EXPECT_EQ(linked.answers[1]["ok"], Json::parse(R"(["kestrelbloom://setup/my-mix-rack"])"));

    // The driver's test flags are no part of the program's command line.
    DriverRun flagged = test::run_driver({request(1, "plugin:deep-link|get_current")},
                              {"--test-connect-to", "kestrelbloom://setup/not-a-link", "kestrelbloom://setup/my-mix-rack"});
    // The first link is the value of the test flag and is removed together with it, so only the
    // second counts as the program's argument.
    EXPECT_EQ(flagged.answers[1]["ok"], Json::parse(R"(["kestrelbloom://setup/my-mix-rack"])"));
}

// ---- In-process ---------------------------------------------------------------------------

TEST(CommandTable, TheFortyFourCommandsWithTheirKinds) {
    // The two sets are written out by hand instead of being taken from the table, so adding a
    // command or changing its kind requires a deliberate edit here.
    const std::set<std::string> async_commands = {
        "apply_folder_change",  "authorize_managed_removal", "download_package",       "download_plugins4free_package",
        "launch_elevated_install_helper", "launch_elevated_removal", "list_package_backups", "package_backup_inventory",
        "preview_folder_change", "remove_package_backups",   "save_package_backup",    "scan_folder",
        "stage_package_backup", "undo_install_transaction",
    };
    const std::set<std::string> sync_commands = {
        "accepted_installer_terms", "clean_staging", "compare_collection", "diagnose_inventory", "discard_staged_package",
        "erase_connected_library_identity", "execute_install_transaction", "export_support_diagnostics", "extract_archive",
        "greet", "inspect_archive", "load_connected_library_identity", "load_destination_profiles", "load_install_history",
        "load_inventory", "maintenance_status", "match_catalog", "persist_inventory", "plan_archive", "plan_install_transaction",
        "plan_installations", "plugin_folder_suggestions", "protected_plugin_paths", "prune_undone_backups",
        "read_elevated_install_result", "save_destination_profiles", "stage_selected_archive", "support_diagnostics",
        "uninstall_scanned_plugin", "verify_install_transaction",
    };
    // The sizes guard the lists themselves: 14 and 30 make up the 44 expected below, and a name
    // repeated within a set would lower its count.
    ASSERT_EQ(async_commands.size(), 14u);
    ASSERT_EQ(sync_commands.size(), 30u);
    std::set<std::string> seen;
    for (const auto& command : command_table()) {
        std::string name(command.name);
        // The insertion fails for a name already seen, which catches duplicate table entries.
        EXPECT_TRUE(seen.insert(name).second) << name;
        if (command.kind == CommandKind::Async) EXPECT_TRUE(async_commands.contains(name)) << name;
        else EXPECT_TRUE(sync_commands.contains(name)) << name;
    }
    // With 44 distinct names, all found in the expected sets, the table can lack none of them.
    EXPECT_EQ(seen.size(), 44u);
    // The lookup is case-sensitive and returns a null pointer for an unknown name, so callers must
    // test the result before using it.
    EXPECT_EQ(find_command("load_inventory")->name, "load_inventory");
    EXPECT_EQ(find_command("Load_inventory"), nullptr);
}

TEST(CommandArgs, ABytesPayloadHasNoValueForAnyKey) {
    const Json payload = Json::object();
    // The last argument marks the call as a bytes payload. The reader then reports that reason
    // instead of the "missing required key" text an empty object would otherwise produce.
    CommandArgs args("greet", payload, true);
    EXPECT_EQ(args.text("name").error(),
              "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a "
              "bytes payload");
    EXPECT_FALSE(args.optional_text("name").has_value());
}

}  // namespace
}  // namespace kb
