// Packages whose files carry names beyond ASCII, through kestrelbloom-driver from the pick of
// the ZIP to the undo: every name arrives as JSON text and must reach the disk, the records and
// the answers as the very same name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/driver_session.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// One package and what is expected of it: `files` serves as the ZIP's entries, as the request's
// relativeFiles and as the expected list in the answers, so its order matters.
struct PackageCase {
    std::string plugin_id;
    std::string package;             // the ZIP's own file name
    std::vector<std::string> files;  // the entries, in the archive's order
};

// A relative name as UTF-8 text with "/" between its components, as the answers give it.
stdfs::path named(const stdfs::path& folder, const std::string& relative) { return folder / test::path_of(relative); }

// Members are built in the order they are declared: the user folders point into the temporary
// folder before the driver starts, and the driver is gone before either is taken away.
class NonAsciiNamesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedUserFolders folders{dir.path()};
    stdfs::path destination = dir / "Plug-ins é €" / "VST3";
    test::DriverSession driver;

    // Returns the answer's "ok" value. A refusal marks the test failed, with the command and the
    // whole answer, and yields null so that the caller goes on.
    Json ok(const std::string& cmd, const Json& args) {
        Json answer = driver.call(cmd, args);
        EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
        return answer.contains("ok") ? answer["ok"] : Json();
    }
};

// Each package goes through one driver and one destination: staged, extracted, planned, installed,
// verified, backed up and undone. The undo clears its files before the next package arrives.
TEST_F(NonAsciiNamesTest, APackageInstallsVerifiesAndIsUndoneUnderItsOwnNames) {
    // The names run from é, two bytes in UTF-8, over € and 音 with three, to 🎹 with four, which
    // needs two units in UTF-16. The layouts grow too: a lone file, a folder, and a bundle with
    // nested folders.
    const std::vector<PackageCase> cases = {
        {"cafe", "café-€ pack.zip", {"café-€.vst3"}},
        {"timbre", "音色.zip", {"音色/音色.vst3", "音色/説明 é.txt"}},
        {"keys", "🎹 Keys.zip", {"🎹 Keys.vst3/Contents/x86_64-win/🎹 Keys.vst3", "🎹 Keys.vst3/Contents/Resources/€.json"}},
    };
    stdfs::create_directories(destination);
    for (const PackageCase& c : cases) {
        SCOPED_TRACE(c.package);
        std::vector<test::ZipFixtureEntry> entries;
        // Each file's content holds its own name, so two files swapped on the way to the disk
        // would show when they are read back.
        for (const std::string& file : c.files) entries.push_back(test::zip_file(file, "bytes of " + file, 8));
        stdfs::path zip = named(dir / "Téléchargements", c.package);
        stdfs::create_directories(zip.parent_path());
        test::write_zip(zip, entries);

        Json staged = ok("stage_selected_archive", {{"path", test::text_of(zip)}});
        // The answer must give the name of the file the user picked, whatever the staged copy is
        // called.
        EXPECT_EQ(staged["file_name"], c.package);
        // After a failed call `staged` is null, and turning its missing path into a string throws,
        // which ends the test here.
        const std::string staged_path = staged["staged_path"];
        const std::string sha = staged["sha256"];
        Json extraction = ok("extract_archive", {{"path", staged_path}});
        EXPECT_EQ(extraction["files"], Json(c.files));

        Json plan = ok("plan_install_transaction", {{"extractionRoot", extraction["extraction_root"]},
                                                    {"destinationRoot", test::text_of(destination)},
                                                    {"relativeFiles", c.files}});
        Json executed = ok("execute_install_transaction", {{"plan", plan},
                                                           {"conflictPolicy", "skip"},
                                                           {"confirmed", true},
                                                           {"pluginId", c.plugin_id},
                                                           {"pluginName", c.package}});
        EXPECT_EQ(executed["status"], "completed");
        // JSON arrays compare element by element, so this demands the same names in the same order
        // and shows that the "skip" policy left none out.
        EXPECT_EQ(executed["copied"], Json(c.files));
        // Reads the disk under the expected names, independent of what the driver reported.
        for (const std::string& file : c.files) EXPECT_EQ(test::read_file(named(destination, file)), "bytes of " + file);

        // Has to run before the undo, which removes the files it looks for.
        Json verification = ok("verify_install_transaction", {{"plan", plan}});
        EXPECT_EQ(verification["status"], "verified") << verification.dump();
        EXPECT_EQ(verification["missing_count"], 0);
        // An ASSERT, since the loop below indexes the items by the count of files.
        ASSERT_EQ(verification["items"].size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(verification["items"][i]["relative_path"], c.files[i]);

        // The undo passes the same hash as restoreSha256, so the backup with that hash is saved
        // first.
        ok("save_package_backup",
           {{"pluginId", c.plugin_id}, {"pluginName", c.package}, {"expectedSha256", sha}, {"stagedPath", staged_path}});
        Json undone = ok("undo_install_transaction",
                         {{"transactionId", executed["transaction_id"]}, {"restoreSha256", sha}, {"confirmed", true}});
        EXPECT_EQ(undone["status"], "undone");
        // In the answer to an undo, "copied" still lists the package's files, though they are gone
        // from the destination.
        EXPECT_EQ(undone["copied"], Json(c.files));
        for (const std::string& file : c.files) EXPECT_FALSE(stdfs::exists(named(destination, file))) << file;
    }
}

TEST_F(NonAsciiNamesTest, AScanKeepsEveryNameAndTheInventoryKeepsItToo) {
    // The display name is the file name without folder and extension: "Ünïcode é/€.dll" is shown
    // as "€".
    struct Named {
        std::string relative;
        std::string display_name;
    };
    // In the scan's order: components compared byte by byte.
    const std::vector<Named> plugins = {
        {"café-€.vst3", "café-€"},
        {"Ünïcode é/€.dll", "€"},
        {"音色.dll", "音色"},
        {"🎹 Keys.clap", "🎹 Keys"},
    };
    stdfs::path library = dir / "Bibliothèque 音色";
    for (const Named& plugin : plugins) test::write_file(named(library, plugin.relative), "plug-in " + plugin.relative);

    Json entries = ok("scan_folder", {{"path", test::text_of(library)}});
    ASSERT_EQ(entries.size(), plugins.size()) << entries.dump();
    // Compared index by index, so the order counts: the first bytes are 0x63 for c, 0xC3 for Ü,
    // 0xE9 for 音 and 0xF0 for 🎹.
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        EXPECT_EQ(entries[i]["path"], test::text_of(named(library, plugins[i].relative)));
        EXPECT_EQ(entries[i]["display_name"], plugins[i].display_name);
    }
    EXPECT_EQ(ok("persist_inventory", {{"entries", entries}}), nullptr);
    // The loaded inventory must equal the scan's answer as a whole, including the fields not
    // looked at above.
    EXPECT_EQ(ok("load_inventory", Json::object()), entries);
}

}  // namespace
}  // namespace kb
