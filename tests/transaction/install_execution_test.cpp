#include "transaction/install_execution.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "platform/atomic_file.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/name_rules.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"
#include "transaction/content_hash.hpp"
#include "transaction/install_execution_fixture.hpp"
#include "transaction/installation_plan.hpp"
#include "transaction/staged_files.hpp"

namespace kb {
namespace {

using test::InstallFixture;
using Snapshot = std::map<std::string, std::string>;

constexpr const char* kReplace =
    "This install would replace existing plugin or supporting files with different bytes. The existing "
    "installation was left untouched. Kestrelbloom does not manage plugin updates or unverified side-by-side "
    "versions.";

struct FaultScope {
    explicit FaultScope(fs::FaultHook hook) { fs::set_fault_hook(std::move(hook)); }
    ~FaultScope() { fs::set_fault_hook({}); }
};

bool is_hex64(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(InstallExecutionTest, CopiesEveryFileInPlanOrder) {
    auto p = plan();
    auto run = execute(p);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(is_hex64(run->transaction_id));
    EXPECT_EQ(run->copied, fx.package_files());
    EXPECT_TRUE(run->skipped.empty());
    EXPECT_TRUE(run->backed_up.empty());
    EXPECT_EQ(run->status, "completed");
    EXPECT_EQ(InstallFixture::snapshot(fx.destination()), InstallFixture::snapshot(fx.package()));
}

TEST_F(InstallExecutionTest, IdenticalDestinationsAreSkippedUnderEitherPolicy) {
    auto p = plan();
    ASSERT_TRUE(execute(p));
    for (const char* policy : {"skip", "backup"}) {
        auto again = execute(plan(), policy);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->copied.empty());
        EXPECT_EQ(again->skipped, fx.package_files());
        EXPECT_TRUE(again->backed_up.empty());
    }
}

TEST_F(InstallExecutionTest, OtherBytesAtAnyDestinationRefuseBeforeAnyCopy) {
    test::write_file(fx.destination() / "Readme.txt", "someone else's readme");
    Snapshot before = InstallFixture::snapshot(fx.destination());
    auto p = plan();
    for (bool flag : {false, true}) {
        for (auto& item : p.files) item.conflict = flag;
        for (const char* policy : {"skip", "backup"}) {
            auto run = execute(p, policy);
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error(), kReplace);
            EXPECT_EQ(std::string(kReplace).size(), 211u);
            EXPECT_EQ(InstallFixture::snapshot(fx.destination()), before);
        }
    }
}

TEST_F(InstallExecutionTest, FolderAtDestinationRefuses) {
    std::filesystem::create_directories(fx.destination() / "Readme.txt");
    auto run = execute(plan());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), kReplace);
}

TEST_F(InstallExecutionTest, RefusalsLeaveTheDiskUntouched) {
    std::filesystem::create_directories(fx.root() / "elsewhere");
    std::filesystem::create_directory_symlink(fx.root() / "elsewhere", fx.root() / "linked");
    struct Case {
        std::string name;
        std::function<void(InstallationPlan&)> edit;
        std::string policy;
        bool confirmed;
        std::string sentence;
    };
    std::vector<Case> cases = {
        {"unconfirmed", [](InstallationPlan&) {}, "skip", false, "Installation requires explicit confirmation."},
        {"policy", [](InstallationPlan&) {}, "overwrite", true, "Unknown conflict policy."},
        {"policy case", [](InstallationPlan&) {}, "Skip", true, "Unknown conflict policy."},
        {"root form", [](InstallationPlan& p) { p.source_root += "/"; }, "skip", true,
         "Installation plan source no longer matches staged content."},
        {"source outside", [&](InstallationPlan& p) { p.files[1].source_path = fs::path_text(fx.root() / "x"); }, "skip",
         true, "Installation plan source file is outside staged content."},
        {"destination outside",
         [&](InstallationPlan& p) { p.files[2].destination_path = fs::path_text(fx.root() / "Readme.txt"); }, "skip",
         true, "Installation plan destination file is outside the selected plugin folder."},
        {"unsafe", [](InstallationPlan& p) { p.files[3].relative_path = "../Readme.txt"; }, "skip", true,
         "Unsafe relative path: ../Readme.txt"},
        {"link", [&](InstallationPlan& p) {
             p.destination_root = fs::path_text(fx.root() / "linked");
             for (auto& item : p.files) item.destination_path = join_path_text(p.destination_root, item.relative_path);
         }, "skip", true, "Plugin installation paths cannot contain links or junctions."},
    };
    for (const Case& c : cases) {
        auto p = plan();
        c.edit(p);
        auto run = execute(p, c.policy, c.confirmed);
        ASSERT_FALSE(run) << c.name;
        EXPECT_EQ(run.error(), c.sentence) << c.name;
        EXPECT_FALSE(std::filesystem::exists(fx.destination())) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(fx.root() / "elsewhere")) << c.name;
    }
}

TEST_F(InstallExecutionTest, BackslashPathsInThePlanStillMatch) {
    auto p = plan();
    p.files[0].source_path = p.source_root + "/Synth.vst3\\Contents\\x86_64-win\\Synth.vst3";
    auto run = execute(p);
    ASSERT_TRUE(run) << run.error();
}

TEST_F(InstallExecutionTest, MissingStagedFileAndVanishedSourceFolder) {
    auto p = plan();
    std::filesystem::remove(fx.package() / "Readme.txt");
    auto run = execute(p);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Staged file is missing: Readme.txt");

    std::filesystem::remove_all(fx.package());
    run = execute(p);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Could not locate extracted staging folder: " + test::os_error_text(ENOENT, 2));
    EXPECT_FALSE(std::filesystem::exists(fx.destination()));
}

TEST_F(InstallExecutionTest, EmptyPlanCreatesTheDestinationWithAFreshId) {
    auto p = build_installation_plan(fx.package(), fx.destination(), {});
    ASSERT_TRUE(p);
    auto first = execute(*p);
    auto second = execute(*p);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::filesystem::is_directory(fx.destination()));
    EXPECT_TRUE(first->copied.empty() && first->skipped.empty());
    EXPECT_NE(first->transaction_id, second->transaction_id);
}

// Made through an open folder, a name ending in a dot or a space, or a device's name, would
// exist as written while every path to it reaches something else: verification, scans and
// undo could never find the install. Where the system reads names so, such a destination is
// refused before anything is made; elsewhere it is an ordinary folder.
TEST_F(InstallExecutionTest, DestinationNamesTheSystemMisreadsAreRefusedBeforeAnythingIsMade) {
    const struct {
        const char* folders;
        const char* name;
    } cases[] = {
        {"VST3.", "VST3."}, {"Plugins./VST3", "Plugins."}, {"VST3 ", "VST3 "}, {"CON", "CON"}, {"Vendor/lpt1.x", "lpt1.x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folders);
        const fs::Path destination = fs::path_from_utf8(fs::path_text(fx.root() / "new") + "/" + c.folders).value();
        const std::string refusal = std::string("The folder name \"") + c.name +
                                    "\" cannot be used: Windows drops a dot or a space at the end of a name and keeps "
                                    "names such as CON, NUL, COM1 and LPT1 for devices. Choose another folder.";
        auto planned = build_installation_plan(fx.package(), destination, fx.package_files());
        auto p = plan();
        p.destination_root = fs::path_text(destination);
        for (auto& item : p.files) item.destination_path = join_path_text(p.destination_root, item.relative_path);
        auto run = execute(p);
        if (fs::kNamesIgnoreCase) {
            EXPECT_EQ(planned, fail(refusal));
            EXPECT_EQ(run, fail(refusal));
            EXPECT_FALSE(std::filesystem::exists(fx.root() / "new"));
        } else {
            EXPECT_TRUE(planned) << planned.error();
            ASSERT_TRUE(run) << run.error();
            EXPECT_EQ(InstallFixture::snapshot(destination), InstallFixture::snapshot(fx.package()));
        }
        std::filesystem::remove_all(fx.root() / "new");
    }
}

TEST_F(InstallExecutionTest, ABackupFolderNamedAfterTheNewIdIsRemoved) {
    auto p = plan();
    fs::Path made;
    FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        // Another program fills the transaction's backup folder just before the run ends.
        if (op == fs::FileOp::Status && path.parent_path().filename() == ".kestrelbloom-backup" && made.empty()) {
            made = path;
            test::write_file(path / "Synth.vst3" / "old.dll", "old");
        }
        return std::nullopt;
    });
    auto run = execute(p);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(made, transaction_backup_folder(fx.destination(), run->transaction_id));
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_TRUE(std::filesystem::is_directory(fx.destination() / ".kestrelbloom-backup"));
}

TEST_F(InstallExecutionTest, RepeatedItemIsCopiedThenSkipped) {
    auto p = build_installation_plan(fx.package(), fx.destination(), {"Readme.txt", "Readme.txt"});
    ASSERT_TRUE(p);
    auto run = execute(*p);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->copied, std::vector<std::string>{"Readme.txt"});
    EXPECT_EQ(run->skipped, std::vector<std::string>{"Readme.txt"});
}

TEST(TransactionId, HashesTheDestinationAndTheSystemTime) {
    EXPECT_EQ(make_transaction_id("C:\\VST3", 133485408000000000),
              "94623eb1697f9b25395e51f51fc05e0c6fcf85fc59f1b11086002314259f0b6e");
    // 2024 lies between these tick counts of 1601-based 100-nanosecond intervals.
    auto now = system_time_intervals();
    EXPECT_GT(now, 133'485'408'000'000'000u);
    EXPECT_LT(now, 160'000'000'000'000'000u);
}

// ---- Failures in the copy pass: the plug-in folder is left as it was. -------------------

struct CopyFault {
    const char* name;
    fs::FileOp op;
    int windows_code;
    const char* message;
    const char* sentence;
};

const CopyFault kCopyFaults[] = {
    {"disk full on create", fs::FileOp::Create, 112, "There is not enough space on the disk.",
     "Could not install the plugin: DISK_FULL: Windows reported insufficient disk space."},
    {"file in use on write", fs::FileOp::Write, 32, "The process cannot access the file.",
     "Could not install the plugin: FILE_IN_USE: Another application is using the file."},
    {"disk full on flush", fs::FileOp::Flush, 39, "The disk is full.",
     "Could not install the plugin: DISK_FULL: Windows reported insufficient disk space."},
    {"file in use moving into place", fs::FileOp::Rename, 32, "The process cannot access the file.",
     "Could not install the plugin: FILE_IN_USE: Another application is using the file."},
    {"file in use reading the staged file", fs::FileOp::Open, 33, "The file is locked.",
     "Could not install the plugin: FILE_IN_USE: Another application is using the file."},
};

TEST_F(InstallExecutionTest, FailedCopyAtEachFileLeavesTheFolderAsItWas) {
    // One file already in place (skipped) and one unrelated file must survive every roll-back.
    test::write_file(fx.destination() / "Presets/Init.vstpreset", "preset");
    test::write_file(fx.destination() / "Other.dll", "not ours");
    Snapshot before = InstallFixture::snapshot(fx.destination());
    auto p = plan();
    for (const CopyFault& fault : kCopyFaults) {
        for (std::size_t failing = 0; failing < p.files.size(); ++failing) {
            if (p.files[failing].relative_path == "Presets/Init.vstpreset") continue;
            fs::Path source(p.files[failing].source_path);
            fs::Path destination(p.files[failing].destination_path);
            // The staged file of a new destination is first opened by its copy, which writes a
            // temporary file beside the destination and then moves it to its name.
            auto hit = [&](const fs::Path& path) {
                if (fault.op == fs::FileOp::Open) return path == source;
                if (fault.op == fs::FileOp::Rename) return path == destination;
                return is_temporary_for(path, destination);
            };
            FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
                if (op == fault.op && hit(path)) return make_windows_io_error(fault.windows_code, fault.message);
                return std::nullopt;
            });
            auto run = execute(p);
            ASSERT_FALSE(run) << fault.name << " at " << failing;
            EXPECT_EQ(run.error(), fault.sentence) << fault.name << " at " << failing;
            EXPECT_EQ(InstallFixture::snapshot(fx.destination()), before) << fault.name << " at " << failing;
        }
    }
}

TEST_F(InstallExecutionTest, FailedCopyIntoAMissingFolderRemovesTheFoldersItMade) {
    auto p = plan();
    FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Create && is_temporary_for(path, p.files[3].destination_path))
            return make_windows_io_error(112, "There is not enough space on the disk.");
        return std::nullopt;
    });
    ASSERT_FALSE(execute(p));
    // Both the plug-in folder and its parent were made by this run.
    EXPECT_FALSE(std::filesystem::exists(fx.destination().parent_path()));
    EXPECT_TRUE(std::filesystem::exists(fx.package()));
}

TEST_F(InstallExecutionTest, CopyFailingPartWayLeavesNoTruncatedFile) {
    fx.add_package_file("Synth.dll", std::string(3 << 20, 'd'));
    auto p = plan();
    int writes = 0;
    FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        // The 3 MiB binary is written in pieces; the second fails.
        if (op == fs::FileOp::Write && is_temporary_for(path, p.files[4].destination_path) && ++writes == 2)
            return io_error_from_errno(EIO);
        return std::nullopt;
    });
    auto run = execute(p);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Could not install the plugin: Input/output error (os error 5)");
    EXPECT_EQ(writes, 2);
    EXPECT_TRUE(InstallFixture::snapshot(fx.destination()).empty());
}

TEST_F(InstallExecutionTest, FileChangedDuringPreparationStopsAndTakesBackThisRunsCopies) {
    auto p = plan();
    FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        // Another program writes the third destination while the first is being copied.
        if (op == fs::FileOp::Create && is_temporary_for(path, p.files[0].destination_path))
            test::write_file(p.files[2].destination_path, "foreign");
        return std::nullopt;
    });
    auto run = execute(p);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "An installed file changed during preparation. Nothing may replace it.");
    Snapshot expected{{"Presets/", ""}, {"Presets/Init.vstpreset", "foreign"}};
    EXPECT_EQ(InstallFixture::snapshot(fx.destination()), expected);
}

TEST_F(InstallExecutionTest, FileAppearingBeforeTheCreateFailsTheCopyAndKeepsTheForeignFile) {
    auto p = plan();
    FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        // Another program writes the destination just before the copy is moved to its name.
        if (op == fs::FileOp::Rename && path == fs::Path(p.files[3].destination_path))
            test::write_file(p.files[3].destination_path, "appeared");
        return std::nullopt;
    });
    auto run = execute(p);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Could not install the plugin: " + test::os_error_text(EEXIST, 183));
    EXPECT_EQ(InstallFixture::snapshot(fx.destination()), (Snapshot{{"Readme.txt", "appeared"}}));
}

TEST_F(InstallExecutionTest, RollBackLeavesACopyThatWasChangedSince) {
    auto p = plan();
    FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        // The first copy is in place when the second cannot be moved to its name.
        if (op == fs::FileOp::Rename && path == fs::Path(p.files[1].destination_path)) {
            test::write_file(p.files[0].destination_path, "edited by the user");
            return make_windows_io_error(112, "There is not enough space on the disk.");
        }
        return std::nullopt;
    });
    ASSERT_FALSE(execute(p));
    EXPECT_EQ(test::read_file(p.files[0].destination_path), "edited by the user");
}

TEST_F(InstallExecutionTest, AccessDeniedCreatingTheDestinationAsksForElevation) {
    auto p = plan();
    FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::CreateDir && path == fx.destination()) return make_windows_io_error(5, "Access is denied.");
        return std::nullopt;
    });
    auto run = execute(p);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(),
              "ELEVATION_REQUIRED: Windows blocked create the plugin destination in this plugin location. Close any app "
              "using the plugin and try again.");
    EXPECT_FALSE(std::filesystem::exists(fx.destination()));
}

// ---- A folder swapped for a link while the install runs. --------------------------------

TEST_F(InstallExecutionTest, AFolderSwappedForALinkDuringTheInstallCannotLeadTheCopyOutside) {
    struct Case {
        const char* name;
        fs::FileOp op;  // the swap happens at the first call of this kind that `when` accepts
        std::function<bool(const fs::Path&)> when;
        fs::Path swapped;  // relative to the destination; existing before the run
    };
    const fs::Path first_temporary_of = fx.destination() / "Synth.vst3/Contents/x86_64-win/Synth.vst3";
    std::vector<Case> cases = {
        {"the destination, just after validation", fs::FileOp::Open,
         [](const fs::Path& path) { return path == "/"; }, "."},
        {"a folder of a later file, while the first is copied", fs::FileOp::Create,
         [&](const fs::Path& path) { return is_temporary_for(path, first_temporary_of); },
         "Synth.vst3/Contents/Resources"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(fx.root() / "plugins");
        std::filesystem::remove_all(fx.root() / "outside");
        std::filesystem::remove_all(fx.root() / "moved");
        std::filesystem::create_directories(fx.root() / "outside");
        std::filesystem::create_directories(fx.destination() / c.swapped);
        test::write_file(fx.destination() / c.swapped / "Other.dll", "not ours");
        auto p = plan();
        bool swapped = false;
        FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            if (!swapped && op == c.op && c.when(path)) {
                swapped = true;
                fs::Path folder = (fx.destination() / c.swapped).lexically_normal();
                if (folder.filename().empty()) folder = folder.parent_path();
                std::filesystem::rename(folder, fx.root() / "moved");
                std::filesystem::create_directory_symlink(fx.root() / "outside", folder);
            }
            return std::nullopt;
        });
        auto run = execute(p);
        ASSERT_TRUE(swapped) << c.name;
        ASSERT_FALSE(run) << c.name;
        EXPECT_EQ(run.error(), "Plugin installation paths cannot contain links or junctions.") << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(fx.root() / "outside")) << c.name;
        // The folder moved away holds what it held, and the run's own files are gone.
        EXPECT_EQ(InstallFixture::snapshot(fx.root() / "moved"), (Snapshot{{"Other.dll", "not ours"}})) << c.name;
    }
}

TEST_F(InstallExecutionTest, OnlyTheInstallsOwnTemporaryFilesAreTakenAsLeftovers) {
    const Snapshot kept{{"Presets/.tmpAb12C", "five letters"},
                        {"Presets/.tmpAb12Cde", "seven letters"},
                        {"Presets/.tmpAb-2Cd", "a dash"},
                        {"Presets/.TMPAb12Cd", "upper case"},
                        {"Presets/.tmpZZZZZZ/", ""},
                        {"Presets/tmpAb12Cd", "no dot"}};
    for (const auto& [name, bytes] : kept) {
        if (name.ends_with("/")) std::filesystem::create_directories(fx.destination() / name);
        else test::write_file(fx.destination() / name, bytes);
    }
    test::write_file(fx.destination() / "Presets/.tmpAb12Cd", "left by a crash");
    test::write_file(fx.root() / "elsewhere.bin", "linked");
    std::filesystem::create_symlink(fx.root() / "elsewhere.bin", fx.destination() / "Presets/.tmpLiNk00");

    auto run = execute(plan());
    ASSERT_TRUE(run) << run.error();
    Snapshot after = InstallFixture::snapshot(fx.destination());
    for (const auto& [name, bytes] : kept) EXPECT_EQ(after[name], bytes) << name;
    EXPECT_FALSE(after.contains("Presets/.tmpAb12Cd"));
    EXPECT_TRUE(std::filesystem::is_symlink(fx.destination() / "Presets/.tmpLiNk00"));
    EXPECT_EQ(test::read_file(fx.root() / "elsewhere.bin"), "linked");
}

// ---- Staged files are read only through the staging folder opened before. -----------------

TEST_F(InstallExecutionTest, AStagedFileOrFolderSwappedForALinkDuringTheCopyIsNeverRead) {
    test::write_file(fx.root() / "secret" / "Init.vstpreset", "secret bytes");
    test::write_file(fx.root() / "secret.txt", "secret bytes");
    struct Case {
        const char* name;
        fs::Path swapped;  // below the package; copied after the first file
        fs::Path target;
    };
    const std::vector<Case> cases = {{"a staged file", "Readme.txt", fx.root() / "secret.txt"},
                                     {"a staged folder", "Presets", fx.root() / "secret"}};
    const fs::Path first = plan().files[0].destination_path;
    for (const Case& c : cases) {
        const fs::Path staged = fx.package() / c.swapped;
        bool swapped = false;
        {
            // Once the copy pass has begun, after every staged path was checked.
            FaultScope scope([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
                if (!swapped && op == fs::FileOp::Create && is_temporary_for(path, first)) {
                    swapped = true;
                    std::filesystem::rename(staged, fx.root() / "kept");
                    std::filesystem::create_symlink(c.target, staged);
                }
                return std::nullopt;
            });
            auto run = execute(plan());
            ASSERT_TRUE(swapped) << c.name;
            ASSERT_FALSE(run) << c.name;
            EXPECT_EQ(run.error(), "Plugin installation paths cannot contain links or junctions.") << c.name;
        }
        // Nothing was read through the link, and the run took back what it had copied.
        EXPECT_EQ(InstallFixture::snapshot(fx.root() / "plugins"), Snapshot{}) << c.name;
        std::filesystem::remove(staged);
        std::filesystem::rename(fx.root() / "kept", staged);
    }
}

// ---- Work beside the run (the release digest) decides whether its copies stand. ------------

TEST_F(InstallExecutionTest, WorkBesideTheRunMustSucceedForItsCopiesToStand) {
    const std::string changed = "The source package changed while checking its release identity.";
    InstallOptions failing{std::nullopt, [&]() -> Status { return fail(changed); }};
    auto run = execute_installation_plan(fx.package(), plan(), "skip", true, failing);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), changed);
    EXPECT_FALSE(std::filesystem::exists(fx.destination()));
    // Reported ahead of the run's own failure, as if it had run first.
    auto unconfirmed = execute_installation_plan(fx.package(), plan(), "skip", false, failing);
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error(), changed);

    bool ran = false;
    auto done = execute_installation_plan(fx.package(), plan(), "skip", true, InstallOptions{std::nullopt, [&]() -> Status {
                                                                                   ran = true;
                                                                                   return {};
                                                                               }});
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(ran);
    EXPECT_EQ(InstallFixture::snapshot(fx.destination()), InstallFixture::snapshot(fx.package()));
}

}  // namespace
}  // namespace kb
