/*
 * Runs extraction and discarding of staged archives against real files in a temporary folder. Most
 * tests make a Staging, write a small ZIP into it, call extract_staged_archive or
 * discard_staged_archive, and then look at both the returned text and what is left on disk. Fault
 * hooks stand in for Windows failures that are hard to cause for real. Extraction takes the
 * application data folder while discarding takes the staging folder itself. Partial results matter
 * as much as errors: a refused extraction keeps what it wrote earlier.
 */
#include "archive/staged_extraction.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/sha256.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace kb::archive {
namespace {

using test::TempDir;
using test::ZipFixtureEntry;
using Names = std::vector<std::string>;
namespace stdfs = std::filesystem;

// Exactly 64 hexadecimal digits, the prefix a staged package's name needs before it can be
// discarded. The tests use it as a name and do not derive it from the archive's content.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using test::FaultHookGuard;

// One temporary application data folder per instance. The order of the members matters: app_data
// is initialized from dir, and staging from app_data.
struct Staging {
    TempDir dir;
    stdfs::path app_data = dir / "appdata";
    stdfs::path staging = app_data / "staging";

    Staging() { stdfs::create_directories(staging); }

    // A second call with the same name writes to the same path, so tests that need several
    // archives at once pass names of their own.
    stdfs::path stage(const std::vector<ZipFixtureEntry>& entries, const std::string& name = kDigest + "-synth.zip") {
        test::write_zip(staging / name, entries);
        return staging / name;
    }

    // Where the extraction of the archive at `path` goes, computed here from its definition.
    stdfs::path folder_of(const stdfs::path& path) const {
        // The folder depends on where the archive lies and not on its bytes. canonical throws for
        // a path that does not exist, so this must be called while the archive is still there.
        return stdfs::canonical(staging) / "extracted" / sha256_hex(stdfs::canonical(path).string());
    }

    Result<ArchiveExtraction> extract(const stdfs::path& path, const ArchiveLimits& limits = {}) const {
        return extract_staged_archive(app_data, path.string(), limits);
    }

    // Success comes back as the text "extracted", so one comparison covers both outcomes and a
    // wrong success shows up in the failure message.
    std::string extract_error(const stdfs::path& path, const ArchiveLimits& limits = {}) const {
        auto result = extract(path, limits);
        return result ? "extracted" : result.error();
    }
};

// Folders are left out, so an empty one does not show. The names are sorted because the iterator
// gives no fixed order, and the iterator throws if the folder itself is missing.
Names files_below(const stdfs::path& folder) {
    Names names;
    for (const auto& item : stdfs::recursive_directory_iterator(folder))
        if (!item.is_directory()) names.push_back(stdfs::relative(item.path(), folder).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// The returned files keep the archive's order and leave out the folder entries "Synth/" and "./".
// Metadata below __MACOSX is extracted like any other file; leaving it out is not this step's
// work.
TEST(StagedExtraction, WritesEveryEntryIntoTheArchivesOwnFolder) {
    Staging s;
    const std::string module = test::sample_content(150000);
    auto archive = s.stage({test::zip_dir("Synth/"), test::zip_file("Synth/Synth.dll", module, 8),
                            test::zip_file("Synth/Presets/a.nki", "preset", 93), test::zip_dir("./"),
                            test::zip_file("__MACOSX/Synth/._Synth.dll", "meta"), test::zip_file("setup.exe", "exe", 95),
                            test::zip_file("Empty.txt", "")});
    auto result = s.extract(archive);
    ASSERT_TRUE(result) << result.error();
    stdfs::path root = s.folder_of(archive);
    EXPECT_EQ(result->archive_path, stdfs::canonical(archive).string());
    EXPECT_EQ(result->extraction_root, root.string());
    EXPECT_EQ(result->files, (Names{"Synth/Synth.dll", "Synth/Presets/a.nki", "__MACOSX/Synth/._Synth.dll",
                                    "setup.exe", "Empty.txt"}));
    // The small files add 6 + 4 + 3 = 13 bytes for "preset", "meta" and "exe"; Empty.txt adds
    // none.
    EXPECT_EQ(result->total_uncompressed_size, module.size() + 6 + 4 + 3);
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole module.
    EXPECT_TRUE(test::read_file(root / "Synth/Synth.dll") == module);
    EXPECT_EQ(test::read_file(root / "Synth/Presets/a.nki"), "preset");
    EXPECT_EQ(test::read_file(root / "Empty.txt"), "");
    EXPECT_EQ(staged_extraction_folder(stdfs::canonical(s.staging), stdfs::canonical(archive)), root);
}

TEST(StagedExtraction, AgainIntoTheSameFolderKeepsOtherFiles) {
    Staging s;
    // Both names normalize to a/b.dll, so the second entry overwrites the first within one run,
    // and the next run meets a file that already exists.
    auto archive = s.stage({test::zip_file("a/b.dll", "first"), test::zip_file("a\\b.dll", "second")});
    ASSERT_TRUE(s.extract(archive));
    test::write_file(s.folder_of(archive) / "extra.txt", "stays");
    auto again = s.extract(archive);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->files, (Names{"a/b.dll", "a/b.dll"}));  // same safe path twice; the later content remains
    EXPECT_EQ(test::read_file(s.folder_of(archive) / "a/b.dll"), "second");
    EXPECT_EQ(test::read_file(s.folder_of(archive) / "extra.txt"), "stays");
}

// Two places for a planted link have two outcomes. In place of a folder it stops the extraction;
// in place of the file itself the extraction succeeds but leaves the link's target alone.
TEST(StagedExtraction, AgainIntoAFolderWithPlantedLinksWritesNothingThroughThem) {
    Staging s;
    auto archive = s.stage({test::zip_file("a/b.dll", "new"), test::zip_file("c.dll", "new")});
    ASSERT_TRUE(s.extract(archive));
    test::write_file(s.dir / "outside/b.dll", "precious");
    test::write_file(s.dir / "victim.dll", "precious");
    stdfs::remove_all(s.folder_of(archive) / "a");
    stdfs::create_directory_symlink(s.dir / "outside", s.folder_of(archive) / "a");
    EXPECT_EQ(s.extract_error(archive), "Plugin installation paths cannot contain links or junctions.");
    EXPECT_EQ(test::read_file(s.dir / "outside/b.dll"), "precious");

    // remove deletes the link and not the folder it points to, which clears the way for the second
    // half.
    stdfs::remove(s.folder_of(archive) / "a");
    stdfs::remove(s.folder_of(archive) / "c.dll");
    stdfs::create_symlink(s.dir / "victim.dll", s.folder_of(archive) / "c.dll");
    ASSERT_TRUE(s.extract(archive));
    // The old content here and the new content at c.dll together show that the link was replaced
    // and not written through.
    EXPECT_EQ(test::read_file(s.dir / "victim.dll"), "precious");
    EXPECT_EQ(test::read_file(s.folder_of(archive) / "c.dll"), "new");
}

TEST(StagedExtraction, OnlyArchivesInsideStagingAreExtracted) {
    Staging s;
    auto inside = s.stage({test::zip_file("a.dll", "x")});
    test::write_zip(s.dir / "outside.zip", {test::zip_file("a.dll", "x")});
    // By its text link-out/outside.zip lies below staging, but it resolves to a file outside. It
    // must be refused like the plain outside path, so the check has to work on resolved paths.
    stdfs::create_directory_symlink(s.dir.path(), s.staging / "link-out");
    stdfs::create_directories(s.staging / "extracted");
    stdfs::copy_file(inside, s.staging / "extracted/nested.zip");

    const char* refused = "Extraction is limited to packages downloaded into Kestrelbloom staging.";
    EXPECT_EQ(s.extract_error(s.dir / "outside.zip"), refused);
    EXPECT_EQ(s.extract_error(s.staging / "link-out/outside.zip"), refused);
    // This path names no existing file, so the error about locating it comes instead of the
    // refusal: a path must resolve before its place can be judged.
    EXPECT_EQ(s.extract_error(s.staging / "." / ".." / "staging2.zip"),
              "Could not locate staged archive: " + test::os_error_text(ENOENT, 2));
    EXPECT_EQ(files_below(s.staging / "extracted"), (Names{"nested.zip"}));  // nothing extracted so far
    // A subfolder of staging counts as staging.
    EXPECT_EQ(s.extract_error(s.staging / "extracted/nested.zip"), "extracted");
}

// The archive exists but appdata was never created, so the error can only concern the staging
// folder.
TEST(StagedExtraction, MissingStagingFolderIsReported) {
    TempDir dir;
    test::write_zip(dir / "pkg.zip", {test::zip_file("a.dll", "x")});
    auto result = extract_staged_archive(dir / "appdata", (dir / "pkg.zip").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Staging directory is unavailable: " + test::os_error_text(ENOENT, 3));
}

TEST(StagedExtraction, RefusalsNameTheEntry) {
    ZipFixtureEntry encrypted = test::zip_file("b.dll", "secret", 8);
    // Bit 0 of a ZIP entry's flags marks it as encrypted. Setting the flag is enough to get the
    // password error; the data itself need not be encrypted.
    encrypted.flags |= 0x0001;
    ZipFixtureEntry packed = test::zip_file("bomb.bin", "", 8);
    // 100 compressed bytes against 100,100 declared make a ratio of 1001, just above the default
    // limit of 1000. The bytes need not unpack, since the expected error is about the ratio and
    // not about damaged data.
    packed.compressed = std::string(100, 'z');
    packed.declared_size = 100100;
    struct Case {
        const char* label;
        std::vector<ZipFixtureEntry> entries;
        const char* error;
        Names written;
    };
    // The last member lists what must be on disk after the refusal. Where ok.dll or a.dll comes
    // before the bad entry it stays, so entries are judged one at a time and nothing is rolled
    // back.
    const Case cases[] = {
        {"climbing name", {test::zip_file("../evil.dll", "x")}, "Unsafe ZIP path or link: ../evil.dll", {}},
        {"drive name", {test::zip_file("ok.dll", "x"), test::zip_file("C:\\evil.dll", "x")},
         "Unsafe ZIP path or link: C:\\evil.dll", {"ok.dll"}},
        {"link", {test::zip_symlink("link.dll", "/etc/passwd")}, "Unsafe ZIP path or link: link.dll", {}},
        {"encrypted after a plain entry", {test::zip_file("a.dll", "plain"), encrypted},
         "Could not read ZIP entry: unsupported Zip archive: Password required to decrypt file", {"a.dll"}},
        {"ratio", {packed}, "ZIP entry has an unsafe compression ratio: bomb.bin", {}},
        {"control characters shown as escapes", {test::zip_file("../ev\x01il\x7f\u0085.dll", "x")},
         "Unsafe ZIP path or link: ../ev\\u0001il\\u007f\\u0085.dll", {}},
        {"device name", {test::zip_file("ok.dll", "x"), test::zip_file("sub/nul.dll", "x")},
         "Unsafe ZIP path or link: sub/nul.dll", {"ok.dll"}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so files written by one case cannot appear in the next
        // one's list.
        Staging s;
        auto archive = s.stage(c.entries);
        EXPECT_EQ(s.extract_error(archive), c.error) << c.label;
        // The extraction folder was made before the entries were read, and keeps what came before.
        ASSERT_TRUE(stdfs::is_directory(s.folder_of(archive))) << c.label;
        EXPECT_EQ(files_below(s.folder_of(archive)), c.written) << c.label;
    }
}

TEST(StagedExtraction, UnreadableArchivesAndDamagedEntries) {
    Staging s;
    test::write_file(s.staging / (kDigest + "-text.zip"), "no zip");
    // The entry holds 1,000,000 bytes but declares 100, so unpacking has to stop by itself and
    // cannot rely on the header.
    ZipFixtureEntry lying = test::zip_file("big.dll", test::sample_content(1000000), 8);
    lying.declared_size = 100;
    ZipFixtureEntry wrong_crc = test::zip_file("crc.dll", "content", 8);
    // The size is right and only the checksum is false, so the error can come no earlier than the
    // end of the data.
    wrong_crc.crc = 1;
    auto lying_archive = s.stage({lying}, kDigest + "-lying.zip");
    auto crc_archive = s.stage({wrong_crc}, kDigest + "-crc.zip");

    EXPECT_EQ(s.extract_error(s.staging / (kDigest + "-text.zip")),
              "Could not read ZIP: invalid Zip archive: could not find central directory end");
    // Declared sizes come from outside: an entry never writes more than it declares.
    EXPECT_EQ(s.extract_error(lying_archive), "ZIP entry is larger than its declared size");
    // The file may be left behind after the failure, but with no more than the declared 100 bytes.
    EXPECT_LE(stdfs::file_size(s.folder_of(lying_archive) / "big.dll"), 100u);
    EXPECT_EQ(s.extract_error(crc_archive), "Invalid checksum");
}

// Each limit is inclusive: a value equal to it passes and one more is refused. The defaults are
// pinned first, then small limits keep the archives small.
TEST(StagedExtraction, LimitsAreTestedAtTheirEdges) {
    EXPECT_EQ(ArchiveLimits{}.max_entries, 20000u);
    EXPECT_EQ(ArchiveLimits{}.max_expanded_size, 2147483648u);
    EXPECT_EQ(ArchiveLimits{}.max_compression_ratio, 1000u);

    Staging s;
    const ArchiveLimits small{.max_entries = 3, .max_expanded_size = 1000, .max_compression_ratio = 1000};
    // Three entries and 1000 bytes, both exactly at the small limits.
    auto exact = s.stage({test::zip_dir("d/"), test::zip_file("d/a.bin", std::string(1000, 'a')), test::zip_dir("e/")},
                         kDigest + "-exact.zip");
    // The first file uses up the 1000 bytes and the second brings the total to 1001. The size is
    // tested entry by entry, so a.bin has already been written by then.
    auto over = s.stage({test::zip_file("a.bin", std::string(1000, 'a')), test::zip_file("b.bin", "b")},
                        kDigest + "-over.zip");
    auto many = s.stage({test::zip_dir("1/"), test::zip_dir("2/"), test::zip_dir("3/"), test::zip_dir("4/")},
                        kDigest + "-many.zip");

    auto result = s.extract(exact, small);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->total_uncompressed_size, 1000u);  // folder entries count for nothing
    // The wording is fixed and says 2 GB even under this limit of 1000 bytes, whereas the entry
    // message below names the limit in force.
    EXPECT_EQ(s.extract_error(over, small), "Archive expands beyond the 2 GB safety limit.");
    EXPECT_EQ(files_below(s.folder_of(over)), (Names{"a.bin"}));
    EXPECT_EQ(s.extract_error(many, small), "ZIP contains more than 3 entries.");

    // Declared sizes that would wrap the running total around still exceed the limit. An
    // entry compressed to nothing escapes the ratio test, so only the size test can catch it.
    ZipFixtureEntry endless = test::zip_file("endless.bin", "", 8);
    endless.compressed = "";
    // Added to the 10 bytes of a.bin this would wrap a 64-bit total around to 4, which is far
    // below the limit of 1000.
    endless.declared_size = UINT64_MAX - 5;
    auto wrapping = s.stage({test::zip_file("a.bin", std::string(10, 'a')), endless}, kDigest + "-wrap.zip");
    // stage supplies the path, and this second write replaces the file with a ZIP64 one, because
    // the classic 32-bit size fields cannot hold the declared size.
    test::write_zip(wrapping, {test::zip_file("a.bin", std::string(10, 'a')), endless}, {.zip64 = true});
    EXPECT_EQ(s.extract_error(wrapping), "Archive expands beyond the 2 GB safety limit.");
}

// The failures are made from Windows error codes, so the code-to-text mapping is tested without a
// full disk or a locked file. Known codes get a fixed text; code 5 keeps the system's own message
// with the number added.
TEST(StagedExtraction, FileFailuresKeepTheirCodes) {
    struct Case {
        fs::FileOp op;
        int code;
        const char* error;
    };
    const Case cases[] = {
        {fs::FileOp::Create, 32, "FILE_IN_USE: Another application is using the file."},
        {fs::FileOp::Write, 112, "DISK_FULL: Windows reported insufficient disk space."},
        {fs::FileOp::Create, 225, "WINDOWS_SECURITY_BLOCKED"},
        {fs::FileOp::CreateDir, 5, "Access is denied. (os error 5)"},
    };
    for (const auto& c : cases) {
        Staging s;
        auto archive = s.stage({test::zip_file("dir/plugin.dll", "x")});
        // The hook lets other operations through, so the archive can still be read and its folder
        // made. A file matches by containing plugin.dll, which also covers a longer name built
        // from it; the folder must be called exactly dir.
        FaultHookGuard guard([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            if (op == c.op && path.string().find("plugin.dll") != std::string::npos) return make_windows_io_error(c.code);
            if (op == c.op && op == fs::FileOp::CreateDir && path.filename() == "dir")
                return make_windows_io_error(c.code, "Access is denied.");
            return std::nullopt;
        });
        EXPECT_EQ(s.extract_error(archive), c.error) << c.code;
    }
}

// ---- Discard ------------------------------------------------------------------------------

TEST(DiscardStagedArchive, RemovesThePackageAndItsExtractionTwice) {
    Staging s;
    auto archive = s.stage({test::zip_file("a.dll", "x")});
    ASSERT_TRUE(s.extract(archive));
    // The folder must be worked out before the discard, because folder_of resolves the archive's
    // path and the archive is about to go.
    stdfs::path folder = s.folder_of(archive);
    auto first = discard_staged_archive(s.staging, archive.string());
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(stdfs::exists(archive));
    EXPECT_FALSE(stdfs::exists(folder));
    // Discarding again succeeds although nothing is left, so a caller may repeat a cleanup without
    // treating it as an error.
    EXPECT_TRUE(discard_staged_archive(s.staging, archive.string()));
}

// The rule is 64 hexadecimal digits of either case, then a hyphen; nothing need follow it. The
// refused names miss by one step each: 63 digits, 65 digits, a "g" among 64 characters, or no
// hyphen after the digits.
TEST(DiscardStagedArchive, NamesMustBeginWithSixtyFourHexadecimalDigits) {
    const std::string refused = "Cleanup requires a staged package filename.";
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {kDigest + "-synth.zip", true},
        {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF-synth.zip", true},
        {kDigest + "-", true},
        {"synth.zip", false},
        {kDigest.substr(1) + "-synth.zip", false},
        {kDigest + "0-synth.zip", false},
        {"g" + kDigest.substr(1) + "-synth.zip", false},
        {kDigest, false},
        {"-" + kDigest, false},
    };
    for (const auto& c : cases) {
        Staging s;
        test::write_file(s.staging / c.name, "zip");
        auto result = discard_staged_archive(s.staging, (s.staging / c.name).string());
        if (c.accepted) {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_FALSE(stdfs::exists(s.staging / c.name));
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), refused) << c.name;
            // A refused name must leave its file in place, so the name is judged before anything
            // is deleted.
            EXPECT_TRUE(stdfs::exists(s.staging / c.name));
        }
    }
}

// The archive's parent must be staging itself. This is stricter than extraction, which accepts an
// archive in a subfolder of staging. The names used have a valid digest where the location is what
// should be refused.
TEST(DiscardStagedArchive, OnlyFilesDirectlyInStaging) {
    Staging s;
    stdfs::create_directories(s.staging / "extracted");
    test::write_file(s.staging / "extracted" / (kDigest + "-a.zip"), "zip");
    test::write_file(s.dir / (kDigest + "-a.zip"), "zip");
    auto nested = discard_staged_archive(s.staging, (s.staging / "extracted" / (kDigest + "-a.zip")).string());
    auto outside = discard_staged_archive(s.staging, (s.dir / (kDigest + "-a.zip")).string());
    auto root = discard_staged_archive(s.staging, "/");
    // The parent folder does not exist, so resolving it fails and the plain system error comes
    // back instead of the text about staging.
    auto missing_parent = discard_staged_archive(s.staging, (s.dir / "none" / (kDigest + "-a.zip")).string());
    EXPECT_EQ(nested.error(), "Cleanup is limited to Kestrelbloom staging.");
    EXPECT_EQ(outside.error(), "Cleanup is limited to Kestrelbloom staging.");
    EXPECT_EQ(root.error(), "Missing staged archive directory");
    EXPECT_EQ(missing_parent.error(), test::os_error_text(ENOENT, 2));
    auto no_staging = discard_staged_archive(s.dir / "nowhere", (s.staging / (kDigest + "-a.zip")).string());
    EXPECT_EQ(no_staging.error(), test::os_error_text(ENOENT, 2));
    // Text that is not UTF-8, joined as text: a path would hold a name of its own instead.
    auto invalid = discard_staged_archive(s.staging, test::text_of(s.staging) + "/" + kDigest + "-\xff.zip");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Invalid staged archive name");
    // A path ending in ".." has no file name to check, so it fails as a bad name before its
    // location matters.
    auto no_name = discard_staged_archive(s.staging, (s.staging / "..").string());
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error(), "Invalid staged archive name");
    // The trailing dot is dropped, which leaves the root, and the root has no parent folder. Hence
    // the same error as for "/" above.
    auto only_dot = discard_staged_archive(s.staging, "/.");
    EXPECT_EQ(only_dot.error(), "Missing staged archive directory");
}

// Trailing separators and "." components are ignored when the file name is taken from the text, so
// each of these tails still deletes the archive itself.
TEST(DiscardStagedArchive, TrailingSeparatorsAndDotsStillNameTheStagedFile) {
    for (const std::string tail : {"/", "//", "/.", "/./"}) {
        Staging s;
        auto archive = s.stage({test::zip_file("a.dll", "x")});
        auto result = discard_staged_archive(s.staging, archive.string() + tail);
        EXPECT_TRUE(result) << tail << ": " << result.error();
        EXPECT_FALSE(stdfs::exists(archive)) << tail;
    }
}

// The extracted folder is checked before anything is deleted. The archive therefore survives, and
// the discard can be repeated once the link is gone.
TEST(DiscardStagedArchive, ExtractedFolderThatLeadsElsewhereStopsEverything) {
    Staging s;
    auto archive = s.stage({test::zip_file("a.dll", "x")});
    stdfs::create_directories(s.dir / "elsewhere");
    stdfs::create_directory_symlink(s.dir / "elsewhere", s.staging / "extracted");
    auto result = discard_staged_archive(s.staging, archive.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unexpected extracted staging directory.");
    EXPECT_TRUE(stdfs::exists(archive));
}

TEST(DiscardStagedArchive, ArchiveInUseStillLosesItsExtraction) {
    Staging s;
    auto archive = s.stage({test::zip_file("a.dll", "x")});
    ASSERT_TRUE(s.extract(archive));
    // The hook fails just the removal of the archive file, by its name, with the Windows sharing
    // violation code 32. Removing the extraction folder goes through as usual.
    FaultHookGuard guard([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Remove && path.filename() == archive.filename()) return make_windows_io_error(32);
        return std::nullopt;
    });
    auto result = discard_staged_archive(s.staging, archive.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "FILE_IN_USE: Another application is using the file.");
    // The archive's failure is reported but does not keep its extraction from being deleted.
    // folder_of still works here because the archive was not removed.
    EXPECT_FALSE(stdfs::exists(s.folder_of(archive)));
}

TEST(DiscardStagedArchive, FilesWindowsSecurityRemovedCountAsDeleted) {
    Staging s;
    auto archive = s.stage({test::zip_file("a.dll", "x")});
    FaultHookGuard guard([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        // Windows gives 226 when it has deleted a file because of a virus or unwanted software.
        // The file has then gone as the caller wished, so the discard counts as a success.
        if (op == fs::FileOp::Remove && path.filename() == archive.filename()) return make_windows_io_error(226);
        return std::nullopt;
    });
    EXPECT_TRUE(discard_staged_archive(s.staging, archive.string()));
}

}  // namespace
}  // namespace kb::archive
