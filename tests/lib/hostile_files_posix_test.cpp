// The POSIX side of the hostile files: links that lead out of staging, pipes given as files,
// the private app-data folder and plug-in folders the user may not write, met through
// kestrelbloom-driver.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive/staged_extraction.hpp"
#include "lib/hostile_files_fixture.hpp"
#include "platform/fs.hpp"
#include "support/driver_session.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "transaction/mutation_lock.hpp"

namespace kb {
namespace {

using Json = nlohmann::json;
using test::error_of;
namespace stdfs = std::filesystem;

// lstat reads the link itself, where stat would follow it. The size of a symbolic link is the
// length of the target path it holds, so a link to "/" counts 1 byte, however much lies behind it.
// If lstat fails, the zeroed struct gives 0 and the test is marked failed.
std::uint64_t link_size(const fs::Path& link) {
    struct stat st {};
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_size);
}

TEST_F(HostileFilesTest, StagingWalksCountLinksAsLinksAndNeverLeaveTheTree) {
    // A ladder: every rung holds two links to the next, 2^24 ways down for a walk that follows them.
    const fs::Path ladder = dir / "ladder";
    // The loop makes rungs 0 to 23, each with links "a" and "b" to the next. Those of rung 23
    // dangle until bottom.bin is written into rung 24, since a link may be made before its target
    // exists.
    constexpr int kRungs = 24;
    for (int i = 0; i < kRungs; ++i) {
        stdfs::create_directories(ladder / std::to_string(i));
        stdfs::create_directory_symlink(ladder / std::to_string(i + 1), ladder / std::to_string(i) / "a");
        stdfs::create_directory_symlink(ladder / std::to_string(i + 1), ladder / std::to_string(i) / "b");
    }
    test::write_file(ladder / std::to_string(kRungs) / "bottom.bin", "x");
    test::write_file(staging / "kept.zip", std::string(10, 'k'));
    // A walk that follows this link takes in the whole disk and cannot end within kPatience. The
    // ladder link below does the same with a small tree that can be reached in a huge number of
    // ways.
    stdfs::create_directory_symlink("/", staging / "root");
    stdfs::create_directory_symlink(ladder / "0", staging / "ladder");
    // Staging holds three entries: 10 bytes of kept.zip, 1 byte for the link to "/", and the
    // length of the ladder's path. All three commands below must arrive at this one total.
    const std::uint64_t bytes = 10 + link_size(staging / "root") + link_size(staging / "ladder");

    test::DriverSession driver;
    Json status = driver.call("maintenance_status", Json::object(), kPatience);
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["staging_bytes"], bytes);
    EXPECT_EQ(status["ok"]["staging_files"], 3);

    // Both reports are read before clean_staging, which empties the folder they measure.
    Json diagnostics = driver.call("support_diagnostics", Json::object(), kPatience);
    ASSERT_TRUE(diagnostics.contains("ok")) << diagnostics.dump();
    EXPECT_EQ(diagnostics["ok"]["staging_bytes"], bytes);
    EXPECT_EQ(diagnostics["ok"]["staging_files"], 3);

    Json cleaned = driver.call("clean_staging", {{"confirmed", true}}, kPatience);
    // The id is taken from the answer itself, so the comparison leaves it open but still fixes the
    // value of "ok" and rules out further keys.
    EXPECT_EQ(cleaned, (Json{{"id", cleaned["id"]}, {"ok", bytes}}));
    // is_empty throws for a path that does not exist, so this also checks that the staging folder
    // itself survives the cleaning.
    EXPECT_TRUE(stdfs::is_empty(staging));
    // The links had to be removed as links: a removal that went through them would have deleted
    // this file at the foot of the ladder.
    EXPECT_EQ(test::read_file(ladder / std::to_string(kRungs) / "bottom.bin"), "x");
}

// Nobody holds the other end of these pipes, so a plain blocking open would wait for good, for
// reading as well as for writing. The driver therefore has to learn the file's kind before it
// opens the path.
TEST_F(HostileFilesTest, PipesAndOtherSpecialFilesAreRefusedWithoutWaiting) {
    const fs::Path pipe_zip = dir / "waiting.zip";
    const fs::Path pipe_json = dir / "waiting.json";
    ASSERT_EQ(::mkfifo(pipe_zip.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(pipe_json.c_str(), 0600), 0);
    // A check of the link alone would see a link and not a pipe, so the refusal must rest on what
    // the link leads to.
    const fs::Path link_to_pipe = dir / "link.zip";
    stdfs::create_symlink(pipe_zip, link_to_pipe);

    test::DriverSession driver;
    const std::string refused = "Could not open archive: the path is not a regular file";
    for (const fs::Path& path : {pipe_zip, link_to_pipe}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error_of(driver.call("inspect_archive", {{"path", path.string()}}, kPatience)), refused);
        EXPECT_EQ(error_of(driver.call("plan_archive", {{"path", path.string()}, {"destinationKey", "vst3"}}, kPatience)),
                  refused);
    }
    // Here the pipe is the place to write to: an open for writing would wait for a reader just as
    // an open for reading waits for a writer.
    EXPECT_EQ(error_of(driver.call("export_support_diagnostics", {{"destination", pipe_json.string()}}, kPatience)),
              "Support diagnostics can only be saved to a regular file.");
    // The dispatcher is free for the next command.
    EXPECT_EQ(driver.call("greet", {{"name", "Ann"}}, kPatience).contains("ok"), true);
}

TEST_F(HostileFilesTest, TheAppDataFolderAndItsOwnFoldersArePrivate) {
    // The mask is inherited by a child process, so it is set before the driver starts. With 022 a
    // folder made with the default mode 0777 ends as 0755, so 0700 shows that the program asked
    // for it; a stricter mask from the caller, such as 077, would hide the difference.
    const mode_t old_mask = ::umask(022);
    test::DriverSession driver;
    Json cleaned = driver.call("clean_staging", {{"confirmed", true}}, kPatience);
    ::umask(old_mask);
    // The old mask is back before this line, because a failing ASSERT leaves the test at once and
    // the mask belongs to the whole test process.
    ASSERT_TRUE(cleaned.contains("ok")) << cleaned.dump();
    for (const fs::Path& folder : {app_data, staging}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

// ---- As a user who may not write the plug-in folder ---------------------------------------

class UnprivilegedInstallTest : public HostileFilesTest {
protected:
    // Lies beside home, not in it, so handing home to the user leaves this folder with root.
    fs::Path plugins = dir / "Plugins";

    // GTEST_SKIP returns from SetUp here, and the test body is then not run; the user folders are
    // not redirected either.
    void SetUp() override {
        if (!test::running_as_root()) GTEST_SKIP() << "needs root to run the driver as another user";
        HostileFilesTest::SetUp();
    }

    // A reviewed package extracted into staging, the whole home then handed to the user.
    Json plan_into(const fs::Path& destination) {
        stdfs::create_directories(staging);
        const fs::Path zip = staging / (std::string(64, 'a') + "-synth.zip");
        test::write_zip(zip, {test::zip_file("Synth.vst3/Contents/x86_64-win/Synth.vst3", "binary", 8),
                              test::zip_file("Readme.txt", "read me")});
        // Declared outside the block because the result is needed after the lock has gone. If the
        // extraction fails it stays empty, and the test goes on to its own check of the plan.
        ArchiveExtraction extraction;
        {
            // The extraction runs in the test's process under the plug-in mutation lock. The block
            // ends the lock's life before the driver starts, so the other process does not find it
            // held.
            auto lock = acquire_plugin_mutation_lock(app_data);
            EXPECT_TRUE(lock);
            auto extracted = archive::extract_staged_archive(app_data, fs::path_text(zip));
            EXPECT_TRUE(extracted) << extracted.error();
            if (extracted) extraction = *extracted;
        }
        auto run = test::run_driver({{{"id", 1},
                                      {"cmd", "plan_install_transaction"},
                                      {"args",
                                       {{"extractionRoot", extraction.extraction_root},
                                        {"destinationRoot", fs::path_text(destination)},
                                        {"relativeFiles", extraction.files}}}}});
        // Comes after the extraction and the planning, which run as root: whatever root added to
        // home later would not be the user's.
        test::give_to_unprivileged_user(home);
        // A refused plan has no "ok" and comes back as null, which the tests catch by asking for
        // "files".
        return run.answers[1]["ok"];
    }

    std::string execute_unprivileged(const Json& plan) {
        auto run = test::run_unprivileged_driver({{{"id", 1},
                                                   {"cmd", "execute_install_transaction"},
                                                   {"args",
                                                    {{"plan", plan},
                                                     {"conflictPolicy", "skip"},
                                                     {"confirmed", true},
                                                     {"pluginId", "synth"},
                                                     {"pluginName", "Synth"}}}}});
        // A refused install is still an answered request, so the driver must end normally and
        // carry the refusal in its answer.
        EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
        return error_of(run.answers[1]);
    }
};

TEST_F(UnprivilegedInstallTest, AFolderTheUserMayNotCreateAsksForElevation) {
    stdfs::create_directories(plugins);  // root's, read-only for the user
    Json plan = plan_into(plugins / "VST3");
    ASSERT_TRUE(plan.contains("files")) << plan.dump();
    // The wording names Windows on this system too. The whole sentence can be compared because the
    // first step, creating the destination, is the one that fails.
    EXPECT_EQ(execute_unprivileged(plan),
              "ELEVATION_REQUIRED: Windows blocked create the plugin destination in this plugin location. Close any "
              "app using the plugin and try again.");
    EXPECT_FALSE(stdfs::exists(plugins / "VST3"));
    // A refused install must leave no record behind; the check without following links would also
    // notice a dangling link of that name.
    EXPECT_FALSE(fs::exists_nofollow(app_data / "install-history.json"));
}

TEST_F(UnprivilegedInstallTest, AFolderTheUserMayNotWriteAsksForElevation) {
    stdfs::create_directories(plugins / "VST3");  // root's, read-only for the user
    Json plan = plan_into(plugins / "VST3");
    ASSERT_TRUE(plan.contains("files")) << plan.dump();
    const std::string refusal = execute_unprivileged(plan);
    // The destination exists this time, so a later step is blocked. Only the start and the end of
    // the sentence are fixed; the step named between them is left open.
    EXPECT_TRUE(refusal.starts_with("ELEVATION_REQUIRED: Windows blocked ")) << refusal;
    EXPECT_TRUE(refusal.ends_with(" in this plugin location. Close any app using the plugin and try again.")) << refusal;
    // Empty means that no partly copied or temporary file was left either.
    EXPECT_TRUE(stdfs::is_empty(plugins / "VST3"));
    EXPECT_FALSE(fs::exists_nofollow(app_data / "install-history.json"));
}

}  // namespace
}  // namespace kb
