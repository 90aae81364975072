/*
 * Runs elevated requests against temporary folders and checks the sentence that comes back and the
 * files and history left behind. One test calls the operation limits directly; the others go
 * through execute_elevated_request with an application data folder and the protected roots. The
 * refusals show the order of control: the limits of all operations come first, then location
 * checks and copying, operation by operation. Work finished before a later failure stays on disk
 * and in the items. Cases within a test share a fixture, so an install made by one is still there
 * for the next.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "elevated_helper/helper_fixture.hpp"
#include "elevated_helper/request_execution.hpp"
#include "folder_change/folder_change_preview.hpp"
#include "support/move_fixture.hpp"
#include "transaction/install_history.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

using test::HelperFixture;

// Gives success a text of its own, so one string comparison covers both outcomes and a failed one
// prints the actual sentence.
std::string error_of(const ElevatedExecution& execution) { return execution.error.value_or("(no error)"); }

TEST(HelperOperationLimits, FirstFailingRowGivesTheSentence) {
    HelperFixture f;
    // Builds a new operation from the fixture for each case and spoils it through change, so one
    // case cannot affect the next. The unchanged operation must pass, or the refusals below would
    // prove nothing.
    auto with = [&](auto change) {
        auto operation = f.operation();
        change(operation);
        auto valid = validate_helper_install_operation(operation);
        return valid ? std::string("ok") : valid.error();
    };
    const std::string ok = "ok";
    EXPECT_EQ(with([](auto&) {}), ok);
    // The operation id is tried on both sides of its edge: 160 characters pass and 161 fail.
    EXPECT_EQ(with([](auto& o) { o.operationId = std::string(160, 'a'); }), ok);
    EXPECT_EQ(with([](auto& o) { o.operationId = std::string(161, 'a'); }), "Elevated install operation ID is invalid.");
    EXPECT_EQ(with([](auto& o) { o.operationId = "-a"; }), "Elevated install operation ID is invalid.");
    EXPECT_EQ(with([](auto& o) { o.pluginId = std::string(121, 'a'); }), "Elevated install catalog ID is invalid.");
    EXPECT_EQ(with([](auto& o) { o.pluginId = "Delay"; }), "Elevated install catalog ID is invalid.");
    // A space, a tab and U+3000, the ideographic space, still make a blank name, so trimming ASCII
    // blanks alone would not be enough.
    EXPECT_EQ(with([](auto& o) { o.pluginName = " \t\u3000"; }), "Elevated install plugin name is invalid.");
    EXPECT_EQ(with([](auto& o) { o.pluginName = std::string(200, 'n'); }), ok);
    EXPECT_EQ(with([](auto& o) { o.pluginName = std::string(201, 'n'); }), "Elevated install plugin name is invalid.");
    EXPECT_EQ(with([](auto& o) { o.conflictPolicy = "replace"; }), "Elevated install conflict policy is invalid.");
    EXPECT_EQ(with([](auto& o) { o.targets.clear(); }), "Elevated install target count is invalid.");
    EXPECT_EQ(with([](auto& o) { o.targets.assign(4, o.targets[0]); }), "Elevated install target count is invalid.");
    // The format is compared with its case, so the lowercase spelling is refused.
    EXPECT_EQ(with([](auto& o) { o.targets[0].format = "vst3"; }), "Elevated install format is invalid.");
    EXPECT_EQ(with([](auto& o) { o.targets[0].relativeFiles.clear(); }), "Elevated install file count is invalid.");
    EXPECT_EQ(with([](auto& o) { o.targets[0].relativeFiles.assign(20001, "a"); }), "Elevated install file count is invalid.");
    // Format of the first target before the file count of the first, and both before the second target.
    EXPECT_EQ(with([](auto& o) {
                  // The copy is taken before the first target loses its files, so the second keeps
                  // its own list and its format is the one thing wrong with it.
                  o.targets.push_back(o.targets[0]);
                  o.targets[0].relativeFiles.clear();
                  o.targets[1].format = "AAX";
              }),
              "Elevated install file count is invalid.");
}

TEST(HelperExecution, CommonChecks) {
    HelperFixture f;
    auto request = f.request({f.operation()});
    // The fixture's creation time stands for the present. Offsets are in seconds, so 601 is one
    // second past ten minutes.
    const auto now = request.createdAt;

    request.createdAt = now - 601;
    EXPECT_EQ(error_of(execute_elevated_request(request, f.app_data(), f.roots())), "Elevated install request expired.");
    // A time one hour ahead does not count as expired, so this request runs through and installs
    // its operation.
    request.createdAt = now + 3600;
    EXPECT_EQ(error_of(execute_elevated_request(request, f.app_data(), f.roots())), "(no error)");

    auto invalid = f.request({f.operation("op-2")});
    // The capital letter breaks the id syntax, which allows lowercase letters, digits and hyphens.
    invalid.requestId = "Upper";
    EXPECT_EQ(error_of(execute_elevated_request(invalid, f.app_data(), f.roots())), std::string("Elevated install request is invalid."));

    {
        // Both undo values have full length, so the empty root list is what fails. Roots are
        // required even for a request that installs nothing.
        auto undo = f.request({}, HelperRemoval{UndoRemoval{std::string(64, 'a'), std::string(64, 'b')}});
        EXPECT_EQ(error_of(execute_elevated_request(undo, f.app_data(), {})), "Windows protected plugin roots are unavailable.");
    }

    auto both = f.request({f.operation()}, HelperRemoval{UninstallRemoval{{"x"}}});
    EXPECT_EQ(error_of(execute_elevated_request(both, f.app_data(), f.roots())), "A removal request cannot include installations.");
    // An uninstall by path is refused whatever it names; the sentence sends the user to a managed
    // installation instead.
    EXPECT_EQ(error_of(execute_elevated_request(f.request({}, HelperRemoval{UninstallRemoval{{"x"}}}), f.app_data(), f.roots())),
              "Scanned third-party plugins cannot be deleted directly. Use a managed installation with a verified "
              "restore package.");
    // With 63 characters the record id fails on its form. The next case has 64, in capitals, which
    // passes that check and fails later because no such receipt exists. The hash x draws no
    // complaint in either, so the id and receipt are looked at first.
    EXPECT_EQ(error_of(execute_elevated_request(f.request({}, HelperRemoval{UndoRemoval{std::string(63, 'a'), "x"}}), f.app_data(), f.roots())),
              "The installation record ID is invalid.");
    EXPECT_EQ(error_of(execute_elevated_request(f.request({}, HelperRemoval{UndoRemoval{std::string(64, 'A'), "x"}}), f.app_data(), f.roots())),
              "The managed installation receipt could not be found.");
    // Without a removal there must be at least one operation, and 101 are too many. The copies
    // share one operation id, yet the count is what gets reported.
    EXPECT_EQ(error_of(execute_elevated_request(f.request({}), f.app_data(), f.roots())), "Elevated install operation count is invalid.");
    EXPECT_EQ(error_of(execute_elevated_request(f.request(std::vector(101, f.operation())), f.app_data(), f.roots())),
              "Elevated install operation count is invalid.");

    // The application holds the lock: the request fails with the busy sentence.
    auto held = acquire_plugin_mutation_lock(f.app_data());
    ASSERT_TRUE(held);
    EXPECT_TRUE(error_of(execute_elevated_request(f.request({f.operation("op-3")}), f.app_data(), f.roots()))
                    .starts_with("Another plugin operation is busy."));
}

TEST(HelperExecution, InstallsWithinStagingAndProtectedRootsOnly) {
    HelperFixture f;
    auto outside_source = f.operation();
    // The folder is created so that its place is the reason for the refusal and not its absence.
    // It lies under staging but beside the extracted folder, and that is not enough.
    std::filesystem::create_directories(f.app_data() / "staging" / "beside");
    outside_source.targets[0].sourceRoot = (f.app_data() / "staging" / "beside").string();
    EXPECT_EQ(error_of(execute_elevated_request(f.request({outside_source}), f.app_data(), f.roots())),
              "Elevated helper source is outside private staging.");

    auto user_folder = f.operation();
    // The ordinary destination of the fixture lies outside the protected roots, so it needs no
    // elevated helper and is refused here.
    user_folder.targets[0].destinationRoot = f.destination().string();
    EXPECT_EQ(error_of(execute_elevated_request(f.request({user_folder}), f.app_data(), f.roots())),
              "Elevated helper destination is outside protected plugin folders.");

    // A root itself is no plug-in folder.
    auto into_root = f.operation();
    into_root.targets[0].destinationRoot = (f.root() / "Program Files").string();
    EXPECT_EQ(error_of(execute_elevated_request(f.request({into_root}), f.app_data(), f.roots())),
              "Choose a plugin folder, not a Windows or Program Files system directory.");

    auto missing = f.operation();
    missing.targets[0].sourceRoot = (f.extracted() / "gone").string();
    // Just the start is compared, because the system's own text follows the colon.
    EXPECT_TRUE(error_of(execute_elevated_request(f.request({missing}), f.app_data(), f.roots())).starts_with("Could not locate private staging: "));
    // None of the four refused requests may have left a file in the protected folder.
    EXPECT_EQ(test::InstallFixture::snapshot(f.protected_destination()).size(), 0u);

    // The extracted folder itself is private staging too.
    auto whole = f.operation();
    whole.targets[0].sourceRoot = f.extracted().string();
    // The source root moved up one level, so the file names gain pkg-1/ to reach the same files as
    // before.
    for (auto& file : whole.targets[0].relativeFiles) file = "pkg-1/" + file;
    auto done = execute_elevated_request(f.request({whole}), f.app_data(), f.roots());
    ASSERT_EQ(error_of(done), "(no error)");
    ASSERT_EQ(done.items.size(), 1u);
    EXPECT_EQ(done.items[0].verification.status, "verified");
    EXPECT_EQ(done.items[0].execution.copied.size(), 2u);
    // One record for one success: the refusals before it wrote no history, and the shared
    // transaction id ties the record to the returned item.
    auto history = read_install_history_file(f.app_data() / "install-history.json").value();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].transaction_id, done.items[0].execution.transaction_id);
    EXPECT_EQ(history[0].plugin_name, "Vintage Delay");
}

// Every operation passes its limits before anything is copied, and a request that fails after
// some targets were installed lists those beside its error.
TEST(HelperExecution, PartialSuccessIsReported) {
    HelperFixture f;
    auto bad_policy = f.operation("op-2", "other-plugin");
    // The fault sits in the second operation while the first is good. No items and no files prove
    // that the limits of both were checked before the first copy.
    bad_policy.conflictPolicy = "overwrite";
    auto refused = execute_elevated_request(f.request({f.operation(), bad_policy}), f.app_data(), f.roots());
    EXPECT_EQ(error_of(refused), "Elevated install conflict policy is invalid.");
    EXPECT_TRUE(refused.items.empty());
    EXPECT_TRUE(test::InstallFixture::snapshot(f.protected_destination()).empty());

    auto outside = f.operation("op-2", "other-plugin");
    // This fault is found later than a bad policy, when the second operation's turn comes. By then
    // op-1 is installed and verified, and it is not rolled back.
    outside.targets[0].destinationRoot = f.destination().string();
    auto partial = execute_elevated_request(f.request({f.operation(), outside}), f.app_data(), f.roots());
    EXPECT_EQ(error_of(partial), "Elevated helper destination is outside protected plugin folders.");
    ASSERT_EQ(partial.items.size(), 1u);
    EXPECT_EQ(partial.items[0].operationId, "op-1");
    EXPECT_EQ(partial.items[0].verification.status, "verified");
    EXPECT_EQ(test::read_file(f.protected_destination() / "Synth.vst3/desc.txt"), "hello");
}

TEST(HelperExecution, FolderChangeAppliesOnlyAPlanThatTouchesAProtectedFolder) {
    HelperFixture f;
    test::MoveFixture move;
    auto preview = [&](const std::filesystem::path& target) {
        // The lock lives until this lambda returns. It must be free again before the request runs,
        // since execute_elevated_request takes the same lock and would otherwise report a busy
        // operation.
        auto lock = acquire_plugin_mutation_lock(move.app_data());
        auto plan = folder_change::preview_and_save_reviewed_folder_change(move.app_data(), "vst3-main", target.string(),
                                                                           folder_change::FolderChangeRights{true});
        EXPECT_TRUE(plan) << plan.error();
        // A failed preview gives an empty removal, because a fatal assertion cannot be used in a
        // lambda that returns a value. The expectation above has already recorded the failure.
        return plan ? FolderChangeRemoval{plan->summary.plan_id, plan->plan_sha256} : FolderChangeRemoval{};
    };
    auto removal = [&](const FolderChangeRemoval& named) {
        // The request comes from one fixture and the application data from the other, because the
        // saved plan is looked up in the folder where preview stored it.
        return execute_elevated_request(f.request({}, HelperRemoval{named}), move.app_data(), f.roots());
    };
    EXPECT_EQ(error_of(removal(preview(move.new_folder()))),
              "Folder changes without a protected plugin location must run without elevation.");
    std::filesystem::create_directories(f.protected_destination());
    EXPECT_EQ(error_of(removal(preview(f.protected_destination()))), "(no error)");
    // Managed files have moved to the protected folder, while loose files that no installation
    // owns stay in the old one.
    EXPECT_EQ(test::MoveFixture::files_below(f.protected_destination()), test::MoveFixture::managed_files());
    EXPECT_EQ(test::MoveFixture::files_below(move.old_folder()), test::MoveFixture::loose_files());
    const std::string unknown = error_of(removal(FolderChangeRemoval{std::string(32, 'f'), std::string(64, '0')}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The ids have a plausible length but name no saved plan, hence the system's text for a
    // missing file.
    EXPECT_EQ(unknown.rfind("Folder change could not finish: " + test::os_error_text(ENOENT, 2), 0), 0u) << unknown;
}

}  // namespace
}  // namespace kb
